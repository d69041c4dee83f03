#include "DR/CDRRestoreUtil.h"
#include "platform/label/ZQOnMediaLabelLib.h"

bool CDRRestoreUtil::readOML() { return false; }
bool CDRRestoreUtil::readOML(int) { return false; }
void CDRRestoreUtil::GenerateOMLfile(char*, int) {}
ZQOnMediaLabelLib* CDRRestoreUtil::CreateOMLLibObject(int, char*) { return nullptr; }
void CDRRestoreUtil::DeleteOMLLibObject(ZQOnMediaLabelLib* lib) { delete lib; }
bool CDRRestoreUtil::verifyMediaPassword() { return false; }
