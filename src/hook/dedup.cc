// Delivery IDs of hooks that drop repeated deliveries.
#include "hook/dedup.h"

#include <openssl/evp.h>

#include <array>
#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "hook/argument.h"

namespace kestrum::hook {
namespace {

// Longest ID kept as it is; longer ones are kept as a digest, which is
// longer than this, so a digest never equals an ID kept as it is.
constexpr size_t kLongestKeptID = 64;

constexpr std::string_view kDeliverySources[] = {"header", "query", "url",
                                                 "payload"};

}  // namespace

std::optional<Argument> DeliveryIDLocation(const Hook& hook) {
  return hook.Deduplicate;
}

std::optional<std::string> DeliveryID(const Hook& hook,
                                      const request::Request& request) {
  if (hook.DeduplicateWindow.count() <= 0) return std::nullopt;
  std::optional<Argument> where = DeliveryIDLocation(hook);
  if (!where) return std::nullopt;
  base::Result<std::string> id = Get(*where, request);
  if (!id.ok() || id->empty()) return std::nullopt;
  return std::move(*id);
}

std::optional<std::string> DeliveryKey(std::string_view hook_id,
                                       std::string_view delivery_id) {
  // The hook ID comes from the hooks file; a NUL cannot occur in it.
  std::string key(hook_id);
  key.push_back('\0');
  if (delivery_id.size() <= kLongestKeptID) {
    key.append(delivery_id);
    return key;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(delivery_id.data(), delivery_id.size(), digest.data(), &size,
                 EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  key.append("sha256:");
  key.append(base::HexEncode(std::string_view(
      reinterpret_cast<const char*>(digest.data()), size)));
  return key;
}

std::optional<Argument> SenderDeliveryID(std::string_view scheme) {
  struct Place {
    std::string_view scheme, source, name;
  };
  // Senders that document an ID which stays the same when a delivery is
  // retried.
  static constexpr Place kPlaces[] = {
      {"github", "header", "X-GitHub-Delivery"},
      {"gitea", "header", "X-Gitea-Delivery"},
      {"gitlab-token", "header", "X-Gitlab-Event-UUID"},
      {"standard-webhooks", "header", "webhook-id"},
      {"standard-webhooks-ed25519", "header", "webhook-id"},
      {"stripe", "payload", "id"},
      {"shopify", "header", "X-Shopify-Webhook-Id"},
      {"twitch", "header", "Twitch-Eventsub-Message-Id"},
  };
  for (const Place& place : kPlaces) {
    if (place.scheme != scheme) continue;
    Argument where;
    where.Source = std::string(place.source);
    where.Name = std::string(place.name);
    return where;
  }
  return std::nullopt;
}

namespace {

// The scheme of the first signature rule of `hook` that names one, in the
// order the rules are written; empty when there is none.
std::string FirstScheme(const Hook& hook) {
  std::string scheme;
  VisitMatchRules(hook.TriggerRule.get(), [&](const MatchRule& m) {
    if (m.Type == "signature" && !m.Scheme.empty()) scheme = m.Scheme;
    return scheme.empty();
  });
  return scheme;
}

}  // namespace

base::Error ResolveDeduplication(Hook& hook) {
  if (hook.DeduplicateBySender) {
    const std::string scheme = FirstScheme(hook);
    if (scheme.empty()) {
      return base::Error::New(
          "field \"deduplicate\" is true, but no signature rule of the hook "
          "names a scheme");
    }
    hook.Deduplicate = SenderDeliveryID(scheme);
    if (!hook.Deduplicate) {
      return base::Error::New(base::Format(
          "field \"deduplicate\" is true, but scheme %q sends no delivery "
          "ID: name where it is",
          scheme));
    }
  }
  if (!hook.Deduplicate) return {};
  const Argument& where = *hook.Deduplicate;
  bool known = false;
  for (std::string_view source : kDeliverySources) known |= where.Source == source;
  if (!known) {
    return base::Error::New(
        base::Format("unknown source %q for field \"deduplicate\" (want "
                     "header, query, url or payload)",
                     where.Source));
  }
  if (where.Name.empty()) {
    return base::Error::New("field \"deduplicate\" needs a name");
  }
  return {};
}

}  // namespace kestrum::hook
