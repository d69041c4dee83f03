// Data verification of deduplicated storage: the stored blocks of one chunk, SFile by
// SFile, counted into the mount path's statistics.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::ReadChunkPrimaryData(int, bool, uint32_t, char*, uint32_t, uint64_t&, uint32_t&,
                                                   std::vector<ReadPrimary>&, uint64_t&, _SDDBMntPathInfo&, bool&) {
    return -1;
}
int DataMoverSingleInstancer::ReadPrimaryDataIds(std::vector<uint64_t>&, uint32_t, bool&, bool) { return -1; }
int DataMoverSingleInstancer::InitPrimaryFile(uint64_t, int, int, uint64_t, _SDDBMntPathInfo*, int) { return -1; }
int DataMoverSingleInstancer::DeInitPrimaryFile() { return -1; }
int DataMoverSingleInstancer::GetDataVerfErrorForSFileIndexOpenFailure(int, bool) { return -1; }
int DataMoverSingleInstancer::CheckChunkFolderAccess(std::string const&) { return -1; }
void DataMoverSingleInstancer::LogPrimaryFileDetails() {}
