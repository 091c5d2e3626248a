// One command invocation from the page, as the shell hands it to the command router: the name, the
// JSON argument object, the application handle and a one-shot answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "emitter.hpp"
#include "json.hpp"
#include "records.hpp"

namespace korimbel {

// What commands and tasks reach through the application: the registered state and the emitter.
class AppHandle : public Emitter {
 public:
  // The registered state record, or nullptr when none is registered.
  virtual AppState* state() = 0;
};

// Takes exactly one answer; later ones are ignored. Copies share the one answer. When the last copy
// goes away unanswered (a task that ended abnormally), the call is rejected so that the page's
// promise still settles.
class Responder {
 public:
  // ok: `json` is the success answer; otherwise `json` is the failure value (a JSON string).
  using Fn = std::function<void(bool ok, std::string json)>;

  Responder() = default;
  Responder(std::string command, Fn fn) : s_(std::make_shared<Shared>(std::move(command), std::move(fn))) {}

  void resolve(std::string json) const { answer(true, std::move(json)); }
  void reject(std::string_view text) const { answer(false, json_string(text)); }

 private:
  struct Shared {
    Shared(std::string c, Fn f) : command(std::move(c)), fn(std::move(f)) {}
    ~Shared() {
      if (!answered.exchange(true) && fn)
        fn(false, json_string("command " + command + " ended without an answer"));
    }
    std::string command;
    Fn fn;
    std::atomic<bool> answered{false};
  };

  void answer(bool ok, std::string json) const {
    if (s_ && !s_->answered.exchange(true) && s_->fn) s_->fn(ok, std::move(json));
  }

  std::shared_ptr<Shared> s_;
};

struct Invocation {
  std::string name;
  std::string args_json;  // the argument object as the page sent it
  std::shared_ptr<AppHandle> app;
  Responder responder;
};

// How much of an unmatched command name the not-found text repeats: the page may send a name of
// any length, and the answer need not grow with it.
inline constexpr std::size_t MAX_ECHOED_NAME_BYTES = 256;

// The bridge's own texts, for names and arguments it cannot match. A longer name is cut at a
// character boundary and marked with an ellipsis.
inline std::string command_not_found_text(std::string_view name) {
  if (name.size() <= MAX_ECHOED_NAME_BYTES) return "command " + std::string(name) + " not found";
  std::size_t cut = MAX_ECHOED_NAME_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return "command " + std::string(name.substr(0, cut)) + "\u2026 not found";
}

}  // namespace korimbel
