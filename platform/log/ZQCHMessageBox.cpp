/*
 * DoModal returns 0 at once, without waiting for an answer.
 */
#include "platform/log/ZQCHMessageBox.h"

#include "platform/control/ZqControl.h"

int ZQCHMessageBox::DoModal() {
    zqcontrol::Recorder::Record(zqcontrol::log::kOpZQCHMessageBoxDoModal, m_sText);
    return 0;
}
