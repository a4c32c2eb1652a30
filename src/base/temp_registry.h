// The temporary files that hold request data, kept in one place so that a
// process ending on a signal can remove them first.
#ifndef KESTRUM_BASE_TEMP_REGISTRY_H_
#define KESTRUM_BASE_TEMP_REGISTRY_H_

#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

namespace kestrum::base {

// Live temporary files by path. Every call is safe from any thread; a file
// is created and registered as one step, so RemoveAll never misses a file
// that is being made while it runs.
class TempRegistry {
 public:
  // Makes one file: `create` gets `path`, may complete the name in place
  // (as mkostemp does) and returns a descriptor, or -1 with errno set. On
  // success `path` as it then stands is registered. Returns the descriptor,
  // or minus the errno value; -ECANCELED, without calling `create`, once
  // RemoveAll has run. `create` must not call back into the registry.
  int Create(std::string& path, const std::function<int(std::string&)>& create);

  // Deletes the file at `path` and forgets it. Returns 0 or the errno value
  // of the deletion; a path that is not registered is still deleted.
  int Remove(const std::string& path);

  // Deletes every registered file and makes every later Create fail, so
  // that nothing holding request data outlives a process ending right after.
  void RemoveAll();

 private:
  std::mutex mu_;
  std::unordered_set<std::string> paths_;  // Guarded by mu_.
  bool closed_ = false;                    // Guarded by mu_.
};

// The process-wide registry of the temporary files made for commands and
// for spooled uploads.
TempRegistry& TempFiles();

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_TEMP_REGISTRY_H_
