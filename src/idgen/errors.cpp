#include "idgen/errors.h"

namespace lurvik::idgen {

const core::Error& ErrNotFound() {
  static const core::Error err("not found");
  return err;
}

}  // namespace lurvik::idgen
