/*
 * Keeps a mutex-guarded map from name to value function and renders it as one JSON object.
 * Publishing and replacing only change the map; the functions run when VarsJson is called, on its
 * caller's thread.
 */
#include "base/vars.h"

#include <map>
#include <mutex>

namespace tavro::base {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, VarFunc> vars;
};

Registry& Vars() {
  // Allocated once and never deleted, so code that runs during static destruction can still use
  // it.
  static Registry* r = new Registry();
  return *r;
}

void AppendJsonString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

bool PublishVar(const std::string& name, VarFunc fn) {
  auto& r = Vars();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.vars.emplace(name, std::move(fn)).second;
}

void SetVar(const std::string& name, VarFunc fn) {
  auto& r = Vars();
  std::lock_guard<std::mutex> lock(r.mu);
  r.vars[name] = std::move(fn);
}

std::string VarsJson() {
  std::map<std::string, VarFunc> copy;
  {
    auto& r = Vars();
    std::lock_guard<std::mutex> lock(r.mu);
    // Copied so that the functions run without the lock: one of them may itself publish or set a
    // variable without deadlocking.
    copy = r.vars;
  }
  std::string out = "{";
  bool first = true;
  for (auto& [name, fn] : copy) {
    if (!first) out += ", ";
    first = false;
    AppendJsonString(out, name);
    out += ": ";
    std::string v = fn ? fn() : std::string();
    out += v.empty() ? "null" : v;
  }
  out += "}";
  return out;
}

}  // namespace tavro::base
