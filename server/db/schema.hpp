// The database schema by batch: the base batch (version 1) and the migrations to version 6.
#pragma once

#include <span>
#include <string_view>

namespace hollimar::db::schema {

// The statements of batch `version`, 1 (the base batch, safe to run again) to 6, in order.
std::span<const std::string_view> batch(int version);

// Indexes that only speed up reads, made on every open whatever the version.
std::span<const std::string_view> read_indexes();

}  // namespace hollimar::db::schema
