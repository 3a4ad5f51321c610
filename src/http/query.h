// Reading a request's query string ("schedule=0+9+*+*+*&count=5") as HTML forms and URLSearchParams
// write it: pairs split on "&", name and value on the first "=", "+" read as a space and
// percent-escapes decoded. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lurvik::http {

// The decoded value of the first pair called name, or nullopt when there is none. A pair whose
// name or value holds a malformed escape is skipped, as if it were not there; a name without "="
// has the empty value.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name);

// The decoded values of every pair called name, in order (a parameter given more than once);
// malformed pairs are skipped as above.
std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view name);

}  // namespace lurvik::http
