#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/awake_clock.h"
#include "http/wire.h"
#include "version/version.h"

namespace lurvik::http {

namespace {

using core::Error;
using core::Fail;

// Upper bound of one wait for socket activity. A cancellation or deadline wakes the wait at once
// (curl_multi_wakeup); the bound only keeps curl's own timers serviced.
constexpr long kMaxPollMS = 1000;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A field value may hold any byte but the control characters (horizontal tab excepted): a line
// break in it would end the field and let the rest pass as fields or requests of their own.
bool validFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// What the curl callbacks learn about one exchange. Only the thread that runs the transfer
// touches it.
struct Exchange {
  size_t maxBody = 0;
  int status = 0;          // of the header section being read, or of the last one read
  std::string statusText;  // likewise
  bool hasLocation = false;
  // The final answer's header section is complete: a failure from here on is a failure to read
  // the body, not to send the request.
  bool answered = false;
  // As much of the body as was asked for has arrived; the exchange ends there without error.
  bool enough = false;
  Headers headers;  // of the header section being read, or of the last one read
  std::string body;
};

// Whether curl, which follows redirects, goes on past an answer: it does for a 3xx with a
// "Location" (up to its limit, beyond which the transfer fails), but never for 304.
bool followed(int code, bool hasLocation) {
  return code >= 300 && code < 400 && code != 304 && hasLocation;
}

// "HTTP/1.1 404 Not Found\r\n" -> 404, "404 Not Found". HTTP/2 carries no reason phrase; the
// standard one stands in for it.
void parseStatusLine(std::string_view line, Exchange* ex) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  int code = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    code = code * 10 + (rest[digits++] - '0');
  }
  std::string_view reason = rest.substr(digits);
  while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
  while (!reason.empty() && reason.back() == ' ') reason.remove_suffix(1);
  ex->status = code;
  ex->statusText = std::to_string(code);
  if (!reason.empty()) {
    ex->statusText.append(" ").append(reason);
  } else if (std::string standard = StatusText(code); !standard.starts_with("status code")) {
    ex->statusText.append(" ").append(standard);
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins: an interim 1xx, a redirect or the final one.
    parseStatusLine(line, ex);
    ex->hasLocation = false;
    ex->headers = Headers();
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200 && !followed(ex->status, ex->hasLocation)) {
      ex->answered = true;
      if (ex->maxBody == 0) ex->enough = true;
    }
  } else {
    if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) ex->hasLocation = true;
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      ex->headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // Returning less than n ends the transfer; curl reports that as a write error, which the
  // caller takes as the planned end because enough is set.
  if (ex->enough) return 0;
  size_t take = std::min(n, ex->maxBody - ex->body.size());
  ex->body.append(data, take);
  if (ex->body.size() == ex->maxBody) ex->enough = true;
  return take;
}

// The easy handle of one exchange, the multi handle that drives it, and the attachment between
// them, released on every path in the order libcurl documents: the easy handle leaves the multi
// handle first, then the easy handle is cleaned up, then the multi handle.
class Transfer {
 public:
  Transfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~Transfer() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Both handles were made.
  bool ok() const { return easy_ != nullptr && multi_ != nullptr; }
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  // Adds the easy handle to the multi handle; false when curl refuses.
  bool Attach() {
    attached_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    return attached_;
  }

 private:
  CURL* easy_;
  CURLM* multi_;
  bool attached_ = false;
};

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The header list curl sends: the request's fields, plus empty entries that switch off curl's
// own "Accept", "Expect: 100-continue" and form "Content-Type" unless the request sets them, so
// that only the caller's fields and the basic defaults go out.
core::Result<std::unique_ptr<curl_slist, ListDeleter>> headerList(const Headers& headers) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& f : headers) {
    if (!IsToken(f.name))
      return Fail(core::Errorf("invalid header field name {}", core::Quote(f.name)));
    if (!validFieldValue(f.value)) {
      return Fail(core::Errorf("invalid header field value for {}", core::Quote(f.name)));
    }
    if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding")) continue;
    // "Name;" is curl's way of sending a field with an empty value.
    if (!append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value)) {
      return Fail("out of memory");
    }
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!headers.Has(name) && !append(std::string(name) + ":")) return Fail("out of memory");
  }
  return list;
}

// The hosts reached without a proxy: those of no_proxy (or NO_PROXY) and always the loopback
// interface, which no proxy can reach on the daemon's behalf.
const std::string& noProxyList() {
  static const std::string list = [] {
    const char* env = std::getenv("no_proxy");
    if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
    std::string configured = env ? env : "";
    if (configured == "*") return configured;
    std::string loopback = "localhost,127.0.0.0/8,::1";
    return configured.empty() ? loopback : configured + "," + loopback;
  }();
  return list;
}

bool sendsBody(const ClientRequest& req) {
  return !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

// The error for an exchange that ctx (the caller's context, or the client's time-out below it)
// ended.
Error endedError(const core::Context& caller, const core::Context& exchange,
                 std::chrono::nanoseconds timeout) {
  if (auto err = caller.Err()) return core::Wrap("http request aborted", *err);
  return core::Wrap(fmt::format("http request timed out after {}s",
                                std::chrono::duration<double>(timeout).count()),
                    exchange.Err().value_or(core::ErrDeadlineExceeded()));
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

core::Result<ClientRequest> NewRequest(std::string_view method, std::string_view url,
                                       std::string body) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return Fail(core::Errorf("invalid method {}", core::Quote(method)));
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail("parse url: " + parsed.error().message());
  ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.body = std::move(body);
  return req;
}

const core::Error& ErrCouldNotConnect() {
  static const Error err("could not connect");
  return err;
}

Client::Client(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

core::Result<ClientResponse> Client::Do(const core::Context& ctx, const ClientRequest& req,
                                        size_t maxBodyBytes) const {
  initCurlOnce();
  // The checks of NewRequest again, for requests assembled by hand.
  if (!IsToken(req.method)) return Fail(core::Errorf("invalid method {}", core::Quote(req.method)));
  auto parsed = boost::urls::parse_uri_reference(req.url);
  if (!parsed) return Fail("parse url: " + parsed.error().message());
  // curl would guess a scheme for an address without one; a request must name it.
  if (!parsed->has_scheme()) return Fail("unsupported protocol scheme \"\"");
  auto headers = headerList(req.headers);
  if (!headers) return Fail(headers.error());

  core::Context exchangeCtx = ctx;
  core::CancelFunc releaseTimeout;
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    std::tie(exchangeCtx, releaseTimeout) = core::WithTimeout(ctx, timeout_);
  }
  if (exchangeCtx.Done()) return Fail(endedError(ctx, exchangeCtx, timeout_));

  Exchange ex;
  ex.maxBody = maxBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {0};
  // Made after everything its options and callbacks point to (the header list, ex, errorText),
  // so that the handles go before any of them.
  Transfer transfer;
  if (!transfer.ok()) return Fail("http client: curl initialisation failed");
  CURL* h = transfer.easy();
  static const std::string userAgent = "lurvik/" + std::string(version::BuildVersion);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxyList().c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Hand a resolver thread still looking up a name to the system instead of waiting for it when
  // a cancelled request is torn down.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  // Offer every encoding curl can decode, and decode it, unless the caller asked for its own.
  if (!req.headers.Has("Accept-Encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sendsBody(req)) {
    // POSTFIELDS makes a POST; another method keeps the body under its own name. curl turns a
    // POST into a GET after a 301, 302 or 303, as browsers do.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // The multi interface lets this thread wait for the socket and for the context at once: the
  // context's end wakes the wait, so a cancelled request stops within moments instead of at
  // curl's next progress check.
  if (!transfer.Attach()) return Fail("http client: curl initialisation failed");
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    CURLM* m = transfer.multi();
    // Made after the transfer, so that on every way out of this block, early returns included,
    // the subscription is released before the multi handle it wakes goes away.
    core::Subscription wake = exchangeCtx.OnDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) return Fail(std::string(curl_multi_strerror(mc)));
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        finished = true;
        break;
      }
      if (ex.enough || exchangeCtx.Done()) break;
      long waitMS = kMaxPollMS;
      if (auto deadline = exchangeCtx.Deadline()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::AwakeClock::now());
        waitMS = std::clamp<long>(static_cast<long>(left.count()), 0, kMaxPollMS);
      }
      mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(waitMS), nullptr);
      if (mc != CURLM_OK) return Fail(std::string(curl_multi_strerror(mc)));
    }
    // wake is released here, before the multi handle goes away.
  }

  std::optional<Error> failure;
  if (ex.enough || (finished && result == CURLE_OK)) {
    // Complete, or complete as far as asked.
  } else if (!finished || exchangeCtx.Done()) {
    failure = endedError(ctx, exchangeCtx, timeout_);
  } else {
    std::string text =
        errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
    if (result == CURLE_COULDNT_CONNECT) {
      // The system's reason is kept apart from curl's sentence, for callers that tell a person
      // why nobody answered.
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      std::string reason = osErrno != 0 ? std::strerror(static_cast<int>(osErrno)) : "";
      for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (reason.empty()) reason = "could not connect";
      failure = Error(std::move(text), Error(std::move(reason), ErrCouldNotConnect()));
    } else {
      failure = Error(std::move(text));
    }
  }
  if (failure && !ex.answered) return Fail(*failure);

  ClientResponse res;
  res.status = ex.status;
  res.statusText = std::move(ex.statusText);
  res.headers = std::move(ex.headers);
  res.body = std::move(ex.body);
  res.readError = std::move(failure);
  return res;
}

}  // namespace lurvik::http
