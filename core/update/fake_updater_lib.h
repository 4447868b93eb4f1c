// A definitions-updater library double: records every call, answers with
// the codes the test chooses and, during PerformUpdate and PerformInstall,
// plays a script of callback calls through the callback and context it was
// given, like the library does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/update/updater_lib.h"

namespace tavro::update {

class FakeUpdaterLib : public UpdaterLib {
 public:
  struct Call {
    int32_t code;
    int32_t value;        // for the integer codes
    std::string text;     // for code 40
  };

  bool create_fails = false;
  std::map<int32_t, int32_t> option_results;  // option -> result (0 when absent)
  int32_t update_result = 0;
  int32_t install_result = 0;
  std::vector<Call> update_script;
  std::vector<Call> install_script;
  // Runs during PerformUpdate after the script; may call back itself.
  std::function<void(QXUpdSdkCallback cb, void* ctx)> during_update;

  std::vector<std::string> calls;        // "Create", "SetOption 600 http://x", ...
  std::vector<int32_t> answers;          // answers of the scripted callbacks
  QXUpdSdkCallback callback = nullptr;   // option 602
  void* ctx = nullptr;                   // option 603

  QXUPD_HANDLE Create() override {
    calls.push_back("Create");
    return create_fails ? nullptr : reinterpret_cast<QXUPD_HANDLE>(this);
  }
  int32_t Destroy(QXUPD_HANDLE) override {
    calls.push_back("Destroy");
    return 0;
  }
  int32_t SetOption(QXUPD_HANDLE, int32_t option, intptr_t value) override {
    std::string shown;
    switch (option) {
      case QXUPD_OPT_CALLBACK:
        callback = reinterpret_cast<QXUpdSdkCallback>(value);
        shown = "callback";
        break;
      case QXUPD_OPT_CALLBACK_CTX:
        ctx = reinterpret_cast<void*>(value);
        shown = "ctx";
        break;
      default:
        shown = reinterpret_cast<const char*>(value);
    }
    calls.push_back("SetOption " + std::to_string(option) + " " + shown);
    auto it = option_results.find(option);
    return it == option_results.end() ? 0 : it->second;
  }
  int32_t PerformUpdate(QXUPD_HANDLE) override {
    calls.push_back("PerformUpdate");
    Play(update_script);
    if (during_update) during_update(callback, ctx);
    return update_result;
  }
  int32_t PerformInstall(QXUPD_HANDLE) override {
    calls.push_back("PerformInstall");
    Play(install_script);
    return install_result;
  }

 private:
  void Play(const std::vector<Call>& script) {
    for (const Call& c : script) {
      int32_t v = c.value;
      void* data = nullptr;
      if (c.code == 40 || c.code == 81) data = const_cast<char*>(c.text.c_str());
      if (c.code == 50 || c.code == 60 || c.code == 70 || c.code == 90 || c.code == 91) data = &v;
      answers.push_back(callback(c.code, data, ctx));
    }
  }
};

}  // namespace tavro::update
