#pragma once
// On-media label object; the tape and disk label readers derive from it.
#include <cstdint>

class ZQOnMediaLabelLib {
public:
    virtual ~ZQOnMediaLabelLib() = default;

    // Block size in bytes that the label records as used on the volume.
    int32_t GetVolumeBlockSizeUsed() const { return m_iVolumeBlockSizeUsed; }

protected:
    ZQOnMediaLabelLib() = default;
    void SetVolumeBlockSizeUsed(int32_t bytes) { m_iVolumeBlockSizeUsed = bytes; }

private:
    int32_t m_iVolumeBlockSizeUsed = 0;
};
