#pragma once
// Exception base of the platform libraries: a message and the system error number.
#include <exception>
#include <string>

class ZqException : public std::exception {
public:
    explicit ZqException(std::string message, int err = 0)
        : m_sMessage(std::move(message)), m_iErrno(err) {}
    ~ZqException() override = default;

    char const* getMessage() const noexcept { return m_sMessage.c_str(); }
    int getErrno() const noexcept { return m_iErrno; }
    char const* what() const noexcept override { return m_sMessage.c_str(); }

private:
    std::string m_sMessage;
    int m_iErrno;
};
