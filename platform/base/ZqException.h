#pragma once
// Exception base of the platform's libraries: a place (the throwing function), a message,
// the source location and an errno-style code (-1 when there is none).
#include <exception>
#include <string>

class ZqException : public std::exception {
public:
    ZqException(char const* place, std::string message, char const* file = "", int line = 0,
                int code = -1);
    // Message and system error number only, as the SCSI and impersonation errors carry.
    ZqException(std::string message, int err)
        : ZqException("", std::move(message), "", 0, err) {}
    ~ZqException() override;

    char const* getMessage() const { return m_message.c_str(); }
    int getErrno() const { return m_code; }
    char const* getPlace() const { return m_place.c_str(); }
    // "place: message [file:line] (code)" for logs.
    std::string formatError() const;

    char const* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_place;
    std::string m_message;
    std::string m_file;
    int m_line;
    int m_code;
};
