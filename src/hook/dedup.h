// Repeated deliveries: where a hook finds the delivery ID of a request, and
// the key under which an accepted delivery is remembered.
#ifndef KESTRUM_HOOK_DEDUP_H_
#define KESTRUM_HOOK_DEDUP_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hook/hook.h"
#include "request/request.h"

namespace kestrum::hook {

// Where `hook` reads the delivery ID: its "deduplicate" entry (an entry of
// "true" was resolved at load to where its sender puts it), or none when
// the hook runs every delivery.
std::optional<Argument> DeliveryIDLocation(const Hook& hook);

// The delivery ID `request` carries for `hook`; none when the hook does not
// deduplicate, its window is 0, or the request has no ID or an empty one.
// Only reads the request.
std::optional<std::string> DeliveryID(const Hook& hook,
                                      const request::Request& request);

// The key an accepted delivery of hook `hook_id` is remembered under. Its
// size is bounded whatever the ID's: IDs longer than 64 bytes are kept as
// their SHA-256 digest; none when the digest cannot be made (the delivery
// is then handled as one without an ID).
std::optional<std::string> DeliveryKey(std::string_view hook_id,
                                       std::string_view delivery_id);

// Where the sender named by `scheme` (a signature scheme) puts the ID of a
// delivery; none for senders that send none.
std::optional<Argument> SenderDeliveryID(std::string_view scheme);

// Makes the "deduplicate" entry of a decoded hook ready: "true" becomes
// the place the sender of the hook's first signature rule with a scheme
// puts its delivery ID (an error when there is no such rule, or its sender
// sends no ID); an argument's source must be header, query, url or
// payload, and its name not empty. A generic error naming the field
// otherwise; none for a hook without the entry.
base::Error ResolveDeduplication(Hook& hook);

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_DEDUP_H_
