#pragma once
// /__shell.js: defines window.__TORVEX_SHELL__ for the page, with
// invoke(name, args | {body, headers}) and listen(event, handler). The token
// comes from the page address's "#token=..." on first load and is kept in
// sessionStorage.

#include <string_view>

namespace torvex::bridge {

std::string_view shell_script();

}  // namespace torvex::bridge
