/*
 * Turns a fixed table of key paths and strings into a Constants object and derives a few values
 * from it. One copy for the process is built on first use under a mutex and afterwards read
 * through a plain reference. The authorisation helper's entry point instead builds a separate set
 * of its own, with the nested dictionary, and leaves the shared copy alone.
 */
#include "User/_common/Projects/CommonLang/constants.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace qx::common {
namespace {

// Guards the pointer, not later reads of the object: once stored, the set is neither changed nor
// replaced here, which is why TheConstants can return a reference that outlives its lock.
std::mutex g_constants_mu;
std::unique_ptr<Constants> g_constants;

}  // namespace

// Built on the first call and kept for the life of the process. Key paths must stay distinct,
// since Constants::Get returns the first match and would hide a second row.
const std::vector<ConstantRow>& LangConstantsTable() {
  static const std::vector<ConstantRow> rows = {
      {"Components/AVKext/ID", "com.Quovane.iokit.av"},
      {"Components/AVKext/Filename", "IOKitQXAv.kext"},
      {"Components/AVKext/Class", "com_Quovane_iokit_av"},
      {"Components/Hastrel", "com.quovane.Hastrel"},
      {"Components/Authentication tool/ID", "com.quovane.AuthHelper"},
      {"Components/Authentication tool/Filename", "QXAuthHelper"},
      {"Components/Service Scanner/ID", "com.quovane.ServiceScanner"},
      {"Components/Service Scanner/Filename", "QXServiceScanner"},
      {"Components/Agent/ID", "com.quovane.agent"},
      {"Components/Agent/Filename", "tavro"},
      {"Components/User interface/ID", "com.quovane.ui"},
      {"Components/User interface/Filename", "Quovane.app"},
      {"Components/Updater/ID", "com.quovane.updater"},
      {"Components/Updater/Filename", "tupdate"},
      {"Components/Helper/ID", "com.quovane.helper"},
      {"Components/Helper/Filename", "QXHelper"},
      {"Components/Uninstaller/ID", "com.quovane.uninstaller"},
      {"Components/Uninstaller/Filename", "QXUninstaller.app"},
      {"Components/Event provider/ID", "com.quovane.Varrowin"},
      {"Components/Event provider/Filename", "libVarrowin.dylib"},
      {"Sockets/Agent", "/var/run/com.quovane.agent.sock"},
      {"Sockets/Scanner", "/var/run/com.quovane.scanner.sock"},
      {"Sockets/Helper", "/var/run/com.quovane.helper.sock"},
      {"Sockets/Updater", "/var/run/com.quovane.updater.sock"},
      {"Paths/Errors folder", "/Library/Application Support/Quovane/Errors"},
      {"Paths/Debug folder", "/Library/Application Support/Quovane/Debug"},
      {"Paths/Installation", "/Library/Application Support/Quovane"},
      {"Paths/Quarantine", "/Library/Application Support/Quovane/Quarantine"},
      {"Paths/Definitions", "/Library/Application Support/Quovane/Definitions"},
      {"Paths/Reports", "/Library/Application Support/Quovane/Reports"},
      {"Paths/Temporary", "/Library/Application Support/Quovane/Temp"},
      {"Paths/Updates", "/Library/Application Support/Quovane/Updates"},
      {"Paths/Extensions", "/Library/Extensions"},
      {"Paths/Launch daemons", "/Library/LaunchDaemons"},
      {"Paths/Launch agents", "/Library/LaunchAgents"},
      {"Paths/Preferences", "/Library/Preferences"},
      {"Filenames/Core library", "libqxcore.dylib"},
      {"Filenames/Hastrel library", "libHastrel.dylib"},
      {"Filenames/Quarantine library", "libqxquar.dylib"},
      {"Filenames/Update library", "libqxupdatesdk.dylib"},
      {"Filenames/Agent configuration", "tavro.toml"},
      {"Filenames/Error log", "errors.log"},
      {"Others/Log prefix", "com.quovane."},
      {"Others/Report prefix", "QXReport"},
      {"Others/Update log prefix", "QXUpdate"},
      {"Others/Quarantine prefix", "QXQuarantine"},
      {"Others/Job prefix", "com.quovane.job."},
      {"Others/Thread prefix", "qx."},
      {"Plists/Preferences", "com.quovane.preferences.plist"},
      {"Plists/Hastrel", "Hastrel.plist"},
      {"Plists/Agent daemon", "com.quovane.agent.plist"},
      {"Plists/Helper daemon", "com.quovane.helper.plist"},
      {"Plists/User interface agent", "com.quovane.ui.plist"},
      {"Plists/Scheduler", "com.quovane.scheduler.plist"},
      {"Rights/SavePreferences", "com.quovane.right.savepreferences"},
      {"Rights/Quarantine", "com.quovane.right.quarantine"},
      {"Rights/Rename", "com.quovane.right.rename"},
      {"Rights/Uninstall", "com.quovane.right.uninstall"},
      {"Rights/Update", "com.quovane.right.update"},
      {"Contact/Support", "support@quovane.example"},
      {"Contact/Web site", "https://www.quovane.example"},
      {"Contact/Copyright", "Copyright Quovane. All rights reserved."},
      {"Product/Name", "Quovane Endpoint Protection"},
      {"Product/Short name", "Quovane"},
      {"Product/Version", "3.0.2"},
      {"Product/Flags", "0"},
  };
  return rows;
}

std::optional<std::string> Constants::Get(const std::string& key_path) const {
  for (const auto& [key, value] : values) {
    if (key == key_path) return value;
  }
  return std::nullopt;
}

// The order of steps counts: the dictionary is filled before the core library's value is altered,
// so it holds the bare table values. The caller takes care of locking, as nothing here touches the
// shared copy.
std::optional<Constants> InitConstants_Base(bool with_dictionary) {
  Constants c;
  for (const ConstantRow& row : LangConstantsTable()) c.values.emplace_back(row.key_path, row.value);
  if (with_dictionary) {
    DictionaryRef dict = Dictionary::NewMutable();
    for (const auto& [key, value] : c.values) {
      // The slashes in a key path become nested dictionaries: "Rights/Update" ends up as "Update"
      // inside "Rights". A single row that cannot be stored gives up the whole set.
      if (!SetValueForPathCF(&dict, key, value)) return std::nullopt;
    }
    c.dictionary = dict;
  }
  // The result is dereferenced unchecked, here and for the two other rows read below, so these
  // rows must stay in the table. "com.Quovane.iokit.av" becomes "com_Quovane_iokit_av", the same
  // text as the "Components/AVKext/Class" row.
  c.name_driver_av = *c.Get("Components/AVKext/ID");
  for (char& ch : c.name_driver_av) {
    if (ch == '.') ch = '_';
  }
  for (auto& [key, value] : c.values) {
    // "libqxcore.dylib" becomes "/libqxcore.dylib"; a value that already starts with a slash is
    // kept.
    if (key == "Filenames/Core library" && (value.empty() || value[0] != '/')) value.insert(0, "/");
  }
  std::string flags = *c.Get("Product/Flags");
  if (!flags.empty()) {
    char* end = nullptr;
    // Base 16, so a row value of "10" would mean 16. Text with anything left over after the
    // number, such as "1z", leaves flags_product at 0.
    unsigned long v = strtoul(flags.c_str(), &end, 16);
    if (end != nullptr && *end == '\0') c.flags_product = static_cast<uint32_t>(v);
  }
  // An installation inside an application bundle is a macOS layout; the
  // product flag that asks for it has no meaning here.
  c.excluded_scan_av = {{*c.Get("Components/Service Scanner/Filename"), true}};
  return c;
}

bool InitConstants() {
  std::lock_guard lock(g_constants_mu);
  // A second build would replace the object behind references that TheConstants has already handed
  // out.
  if (g_constants) return true;
  std::optional<Constants> c = InitConstants_Base(false);
  if (!c) return false;
  g_constants = std::make_unique<Constants>(std::move(*c));
  return true;
}

// Only looks; unlike TheConstants it does not build the set.
bool ConstantsInitialized() {
  std::lock_guard lock(g_constants_mu);
  return g_constants != nullptr;
}

const Constants& TheConstants() {
  // The fallback when building fails: a set without rows, whose Get finds nothing, so callers get
  // a valid reference in either case.
  static const Constants kNone;
  // Must come before the lock below: InitConstants takes the same mutex, which is not recursive,
  // so calling it with the lock held would deadlock.
  InitConstants();
  std::lock_guard lock(g_constants_mu);
  return g_constants ? *g_constants : kNone;
}

int GetInitializationFlags() { return 12; }

int InitConstantsForAuthHelp(DictionaryRef* rights, std::string* log_path) {
  std::optional<Constants> c;
  {
    std::lock_guard lock(g_constants_mu);
    c = InitConstants_Base(true);
  }
  if (!c) return 12;
  *rights = c->dictionary->GetDictionary("Rights");
  // *rights has been overwritten by this point, even when the call goes on to fail with -2 or 63.
  if (!*rights) return -2;
  // With the table's rows this gives "/Library/Application
  // Support/Quovane/Errors/com.quovane.AuthHelper.log". A missing row would add empty text in its
  // place.
  std::string path = GetValueForPathCF(c->dictionary, "Paths/Errors folder").value_or("") + "/" +
                     GetValueForPathCF(c->dictionary, "Components/Authentication tool/ID").value_or("") + ".log";
  // A path of exactly 1024 characters still passes; at 1025 the call returns 63 and *log_path
  // keeps its old value.
  if (path.size() > 1024) return 63;
  *log_path = path;
  return 0;
}

std::optional<std::string> RightNameForCommand(const std::string& command) {
  // The table also has rights for "Uninstall" and "Update", but a command outside these three gets
  // none, whatever the table holds. "Quarantine" goes on to look up "Rights/Quarantine".
  if (command != "SavePreferences" && command != "Quarantine" && command != "Rename") return std::nullopt;
  return TheConstants().Get("Rights/" + command);
}

}  // namespace qx::common
