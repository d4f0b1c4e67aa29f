#pragma once
// Sends the default logger's lines into memory for the life of one test, as "[level] message".
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;

  private:
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> previous;
};
