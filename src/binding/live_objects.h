// The registry of live JsVesk objects, which tells a pointer napi_unwrap gave back
// from one that another addon attached to the same object.
//
// Thread-safety: every function may be called from any thread; environments on
// several threads share the one registry.
#pragma once

namespace vesk::binding {

struct JsVesk;

// Records `native` as live, from its attachment until forget_live.
void remember_live(const JsVesk* native);
void forget_live(const JsVesk* native);

// `pointer` as a JsVesk when it is one that remember_live recorded and forget_live has
// not removed; nullptr for any other pointer.
const JsVesk* find_live(const void* pointer);

}  // namespace vesk::binding
