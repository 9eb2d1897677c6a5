#include "gravlok/timed_address_file.h"
// STUB
namespace gvk {
bool TimedAddressFile::Identity::operator==(const Identity&) const { return false; }
TimedAddressFile::TimedAddressFile(std::string path) : path_(std::move(path)) {}
int TimedAddressFile::contains(const char*) { return 0; }
void TimedAddressFile::append(const char*, int32_t) {}
std::vector<TimedAddress> TimedAddressFile::records() { return {}; }
void TimedAddressFile::age(const std::function<void(const TimedAddress&)>&) {}
void TimedAddressFile::refresh() {}
void TimedAddressFile::reindex() {}
void TimedAddressFile::remember_identity(int) {}
}  // namespace gvk
