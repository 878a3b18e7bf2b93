// The table of modules: every family and source module of the data addon, installed once
// before the first request. Adding a module is one line in modules.cpp.
#pragma once

namespace data {

// Installs every module once per process (the binding calls it when it loads).
void install_modules();
// Installs them again, unconditionally: for tests that replaced a handler. Never while a
// request runs.
void install_module_table();

}  // namespace data
