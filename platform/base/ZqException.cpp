/*
 * Stores the parts of an error and joins them into one log line on request, leaving out an empty
 * place or file.
 */
#include "platform/base/ZqException.h"

#include <utility>

ZqException::ZqException(char const* place, std::string message, char const* file, int line,
                         int code)
    : m_place(place ? place : ""),
      m_message(std::move(message)),
      m_file(file ? file : ""),
      m_line(line),
      m_code(code) {}

ZqException::~ZqException() = default;

std::string ZqException::formatError() const {
    std::string text = m_place.empty() ? m_message : m_place + ": " + m_message;
    if (!m_file.empty()) text += " [" + m_file + ":" + std::to_string(m_line) + "]";
    text += " (" + std::to_string(m_code) + ")";
    return text;
}
