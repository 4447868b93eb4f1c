// Who sits at the machine and in which locale: the owner of the console
// device, and the locale identifier ("en_US") that the desktop would report,
// taken here from LC_ALL or LANG.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavro::compat {

// The account name of the owner of `console` ("/dev/console"); nullopt when
// the file or the account cannot be looked up.
std::optional<std::string> ConsoleOwner(const std::string& console = "/dev/console");

// The locale identifier from the environment: LC_ALL, else LANG, with the
// codeset and modifier dropped ("de_DE.UTF-8@euro" -> "de_DE"). nullopt when
// neither is set, for the "C" and "POSIX" locales, and for non-ASCII text.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> LocaleIdentifier(const EnvLookup& env);
std::optional<std::string> LocaleIdentifier();  // the process environment

}  // namespace tavro::compat
