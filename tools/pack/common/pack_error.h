// Every failure of the packing tool: a message that names the file and the reason.
#pragma once

#include <stdexcept>

namespace pack {

struct PackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace pack
