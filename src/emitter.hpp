// The one seam through which the engine and discovery reach the page: an event name and its JSON
// payload, delivered to every listener. Nothing behind this header knows about windows.
#pragma once

#include <string>
#include <string_view>

namespace korimbel {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Sends `payload_json` (compact JSON text) to every listener of `event`. Callable from any
  // thread; delivery happens later and a failed delivery is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace korimbel
