/*
 * Creates a container through the page file manager alone, then puts the default compression into
 * its header and flushes it.
 */
#include "sfs/ContainerCreate.h"

#include "platform/Exception.h"
#include "sfs/engine/PageFileManager.h"

namespace sfs {

void CreateContainerFile(const std::string& FileName, const std::string& Password, const std::string& Question,
                         const std::string& Answer, uint8_t DefaultCompression, int64_t MaxPartSize) {
  TPageFileManager Pfm(FileName, kModeCreate, Password, Question, Answer, 0, kDefaultPageSize,
                       kDefaultExtentPageCount, MaxPartSize);
  Pfm.Header().DefaultCompression = DefaultCompression;
  Pfm.SaveHeader();
  // A failed flush has to raise here, because the function returns nothing that could report it.
  if (!Pfm.FlushAll()) RaiseText(kHugeWriteBufferError);
}

}  // namespace sfs
