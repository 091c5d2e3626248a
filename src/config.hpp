// The compiled-in identity of the application and its one window. Nothing here is read at run time.
#pragma once

#include <cstdint>
#include <string_view>

namespace korimbel {

// The test port: bound by the test server, advertised by the service announcement and answered by
// the command get_server_port.
inline constexpr std::uint16_t SERVER_PORT = 15201;

namespace config {

inline constexpr std::string_view product_name = "Korimbel";
inline constexpr std::string_view version = "0.1.1";
inline constexpr std::string_view identifier = "win.zorezezodazod.korimbel";
inline constexpr std::string_view description = "LAN network speed tester";

inline constexpr std::string_view window_label = "main";
inline constexpr std::string_view window_title = "Korimbel";
inline constexpr int window_width = 960;
inline constexpr int window_height = 680;
inline constexpr int window_min_width = 720;
inline constexpr int window_min_height = 520;

}  // namespace config
}  // namespace korimbel
