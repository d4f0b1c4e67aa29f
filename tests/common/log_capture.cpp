/*
 * Swaps spdlog's default logger for one that writes into a string stream and puts the saved one
 * back on destruction; Lines splits the text gathered so far.
 */
#include "common/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>

LogCapture::LogCapture() : previous(spdlog::default_logger())
{
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("[%l] %v", spdlog::pattern_time_type::local, "\n"));
    // At spdlog's default level, info, debug lines would be dropped.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture()
{
    spdlog::set_default_logger(previous);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::vector<std::string> lines;
    std::istringstream stream(text.str());
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}
