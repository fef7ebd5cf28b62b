#pragma once

// Written by the asset generator; read only by assets.cpp.

#include <cstddef>
#include <string_view>

#include "frontend/assets.hpp"

namespace assets::table {

extern const Asset entries[];
extern const std::size_t entry_count;
extern const std::string_view script_hash;
extern const std::string_view shell_config;

}  // namespace assets::table
