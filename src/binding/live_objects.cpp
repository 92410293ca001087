#include "binding/live_objects.h"

#include <mutex>
#include <unordered_set>

namespace vesk::binding {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_set<const void*> live;
};

// Never destroyed: finalizers of worker environments may still run while the process
// exits and static objects are torn down.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

void remember_live(const JsVesk* native) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert(native);
}

void forget_live(const JsVesk* native) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(native);
}

const JsVesk* find_live(const void* pointer) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live.count(pointer) != 0 ? static_cast<const JsVesk*>(pointer) : nullptr;
}

}  // namespace vesk::binding
