// Process-wide published variables: each is published once under its name
// with a function that yields its current value as a JSON text. The debug
// endpoint renders them as one object in ascending name order.
#pragma once

#include <functional>
#include <string>

namespace tavro::base {

using VarFunc = std::function<std::string()>;

// Publishes `name`; a second publication of the same name is ignored and
// returns false, because values survive rebuilds of the service stack.
bool PublishVar(const std::string& name, VarFunc fn);
// Replaces the function of an already published name (or publishes it).
void SetVar(const std::string& name, VarFunc fn);
// {"name": value, ...} in ascending name order, one line.
std::string VarsJson();

}  // namespace tavro::base
