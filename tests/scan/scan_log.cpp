/*
 * Sends spdlog's default logger into a ring buffer of 1000 entries while a ScanLog lives, and puts
 * the earlier logger back afterwards.
 */
#include "scan_log.hpp"

ScanLog::ScanLog()
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)), previous_(spdlog::default_logger())
{
    auto logger = std::make_shared<spdlog::logger>("scan-test", sink_);
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

ScanLog::~ScanLog()
{
    spdlog::set_default_logger(previous_);
}

std::vector<std::string> ScanLog::Lines() const
{
    std::vector<std::string> lines = sink_->last_formatted();
    // Formatted entries end in a line break, which is cut off here.
    for (std::string& line : lines)
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
    return lines;
}
