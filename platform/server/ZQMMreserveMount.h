#pragma once
// Media-manager reservation client. Only the reservation identity lives here so far.
#include <cstdint>

class ZQMMreserveMount {
public:
    static constexpr int kTokenChars = 64;

    ZQMMreserveMount() = default;

    int32_t getReservationId() const { return m_iReservationId; }
    void setReservationId(int32_t id) { m_iReservationId = id; }

    // Keeps at most 64 characters of the job token; a null token clears it.
    void setToken(char const* token);
    char const* getToken() const { return m_szToken; }

    void setRCID(int rcid) { m_iRCID = rcid; }
    int getRCID() const { return m_iRCID; }

private:
    int32_t m_iReservationId = 0;
    int m_iRCID = 0;
    char m_szToken[kTokenChars + 1] = {};  // the extra byte keeps a 64-character token terminated
};
