// The server's log under the label "fablewick-model-server", written to standard error one
// line per record. A line starts with the message itself ("mlx_runtime_diagnostic {...}",
// "mlx_memory_snapshot stage=..."), because the host matches lines by their beginning;
// metadata follows as key=value pairs. Tests replace the sink to read the records.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw::model_server::log {

inline constexpr std::string_view kLabel = "fablewick-model-server";

enum class Level { debug, info, warning, error };

using Metadata = std::vector<std::pair<std::string, std::string>>;
using Sink = std::function<void(Level, std::string_view line)>;

bool enabled(Level level) noexcept;
void set_level(Level level) noexcept;
void write(Level level, std::string_view message, const Metadata& metadata = {});

// Replaces the sink (standard error when empty); returns the previous one.
Sink set_sink(Sink sink);

}  // namespace fw::model_server::log
