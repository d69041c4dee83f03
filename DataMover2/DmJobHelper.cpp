// Job reporting, reservation monitoring and release, and the platform calls that go with
// the job and message libraries.
#include "DataMover2/DataMoverBase.h"

int DataMoverBaseTapeCat::GetJobType(long long) { return m_iJobType; }
std::string DataMoverBaseTapeCat::getJobTypeName(long long) { return "Tesmar"; }
bool DataMoverBaseTapeCat::CreateJobClient() { return false; }
bool DataMoverBaseTapeCat::CreateBkpJobClient() { return true; }
void DataMoverBaseTapeCat::SetJobPendingReason(int, EvMessageType, long long, ArgumentInfo const*) {}
void DataMoverBaseTapeCat::SetJobPendingReasonAuxCopyReader(int, EvMessageType, long long, ArgumentInfo const*) {}
bool DataMoverBaseTapeCat::ShouldSendAuxCopyReaderJPR(int, char const*) { return false; }
void DataMoverBaseTapeCat::SetJobCurrentStateWaiting() {}
void DataMoverBaseTapeCat::SetJobCurrentStateRunning() {}

int DataMoverBaseTapeCat::RegisterWithMonitoringThread() { return -1; }
int DataMoverBaseTapeCat::UnregisterFromMonitoringThread() { return 0; }
int DataMoverBaseTapeCat::InvalidDataWriterAndReleaseMediaResource(int) { return -1; }
int DataMoverBaseTapeCat::getReservationId() { return -1; }
int DataMoverBaseTapeCat::SISiloSrcVolChunkSwitch(int, int, long long) { return -1; }
int DataMoverBaseTapeCat::HandleEverOpenArchFileSize(int, long long, long long) { return -1; }
int DataMoverBaseTapeCat::ReleaseReservation() { return -1; }
bool DataMoverBaseTapeCat::MarkMediaAsStuck() { return false; }

void DataMoverBaseTapeCat::SetMediaManagerContextId(long long) {}
void DataMoverBaseTapeCat::InitMessageCaches(DMInitParams const&, bool) {}
int DataMoverBaseTapeCat::GetMediaHostAttributes() { return -1; }
bool DataMoverBaseTapeCat::IsCrcWordByWord() { return false; }
void DataMoverBaseTapeCat::DeleteBkpJobClient() { m_bkpJobClient = nullptr; }
void DataMoverBaseTapeCat::SetDriveStateOffline(int) {}
int64_t DataMoverBaseTapeCat::GetReservationChunkSizeMB() { return 0; }
