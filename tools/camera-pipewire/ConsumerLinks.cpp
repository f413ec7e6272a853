/*
 * Turns the registry's announcements into one entry per link leaving the watched node, keyed by
 * the link's id. A new entry binds the node at the link's input end, whose properties settle
 * whether it follows a renegotiation; a one-shot timer then drops that proxy, while the entry
 * lasts until its link goes. Links are matched only as they are announced, so one that appears
 * before setNode is not counted.
 */
#include "ConsumerLinks.h"

#include <cstdlib>
#include <cstring>

namespace camera_pipewire {
namespace {

// The digits must run to the end of the value: "42" gives 42, while "42x", an empty value or a
// missing key gives SPA_ID_INVALID.
uint32_t idProperty(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  if (value == nullptr) return SPA_ID_INVALID;
  char* end = nullptr;
  const unsigned long id = std::strtoul(value, &end, 10);
  return end != value && *end == '\0' ? static_cast<uint32_t>(id) : SPA_ID_INVALID;
}

}  // namespace

std::unique_ptr<ConsumerLinks> ConsumerLinks::watch(pw_core* core) {
  auto links = std::make_unique<ConsumerLinks>(Token{});
  links->loop_ = pw_context_get_main_loop(pw_core_get_context(core));
  links->letGo_ = pw_loop_add_timer(links->loop_, &ConsumerLinks::onLetGo, links.get());
  links->registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (links->letGo_ == nullptr || links->registry_ == nullptr) return nullptr;
  static const pw_registry_events kEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &ConsumerLinks::onGlobal;
    e.global_remove = &ConsumerLinks::onGlobalRemove;
    return e;
  }();
  pw_registry_add_listener(links->registry_, &links->registryListener_, &kEvents, links.get());
  return links;
}

ConsumerLinks::~ConsumerLinks() {
  // As a member the map would otherwise outlive this body, and its consumers' proxies would be
  // destroyed after the registry they were bound through.
  links_.clear();
  if (self_ != nullptr) pw_proxy_destroy(self_);
  if (letGo_ != nullptr) pw_loop_destroy_source(loop_, letGo_);
  if (registry_ != nullptr) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
}

ConsumerLinks::Consumer::~Consumer() {
  if (node != nullptr) {
    spa_hook_remove(&listener);
    spa_hook_remove(&proxyListener);
    pw_proxy_destroy(node);
  }
}

// The entry stays: if the node went before its info came, known remains false and
// followRenegotiation answers false until the link goes too.
void ConsumerLinks::onNodeRemoved(void* data) { dropNode(static_cast<Consumer*>(data)); }

void ConsumerLinks::onLetGo(void* data, uint64_t) {
  // One timer serves all consumers, so those still waiting for their info are passed over;
  // dropNode leaves the map itself untouched.
  for (auto& [id, consumer] : static_cast<ConsumerLinks*>(data)->links_) {
    if (consumer->known && consumer->node != nullptr) dropNode(consumer.get());
  }
}

// Needs a node that is not null; clearing it afterwards keeps ~Consumer from destroying the proxy
// twice.
void ConsumerLinks::dropNode(Consumer* consumer) {
  spa_hook_remove(&consumer->listener);
  spa_hook_remove(&consumer->proxyListener);
  pw_proxy_destroy(consumer->node);
  consumer->node = nullptr;
}

bool ConsumerLinks::followRenegotiation() const {
  for (const auto& [id, consumer] : links_) {
    if (!consumer->known || !consumer->follows) return false;
  }
  // Also the answer when nothing is linked.
  return true;
}

// Does nothing without a node id; a bind that fails is tried again on the next call.
void ConsumerLinks::suspendNode() {
  if (nodeId_ == SPA_ID_INVALID) return;
  if (self_ == nullptr) {
    self_ = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, nodeId_, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (self_ == nullptr) return;
  }
  spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
  pw_node_send_command(reinterpret_cast<pw_node*>(self_), &suspend);
}

void ConsumerLinks::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                             const spa_dict* props) {
  auto* self = static_cast<ConsumerLinks*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || self->nodeId_ == SPA_ID_INVALID ||
      idProperty(props, PW_KEY_LINK_OUTPUT_NODE) != self->nodeId_) {
    return;
  }
  auto consumer = std::make_unique<Consumer>();
  consumer->owner = self;
  const uint32_t input = idProperty(props, PW_KEY_LINK_INPUT_NODE);
  if (input != SPA_ID_INVALID) {
    consumer->node = static_cast<pw_proxy*>(
        pw_registry_bind(self->registry_, input, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  }
  if (consumer->node != nullptr) {
    static const pw_node_events kNodeEvents = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.info = &ConsumerLinks::onNodeInfo;
      return e;
    }();
    pw_proxy_add_object_listener(consumer->node, &consumer->listener, &kNodeEvents, consumer.get());
    static const pw_proxy_events kProxyEvents = [] {
      pw_proxy_events e{};
      e.version = PW_VERSION_PROXY_EVENTS;
      e.removed = &ConsumerLinks::onNodeRemoved;
      return e;
    }();
    pw_proxy_add_listener(consumer->node, &consumer->proxyListener, &kProxyEvents, consumer.get());
  } else {
    consumer->known = true;  // nothing to learn: treated as one that does not follow
  }
  // Moving the pointer leaves the Consumer at the address both listeners were given.
  self->links_[id] = std::move(consumer);
}

// Comes for globals of every kind; an id that is not in the map is ignored.
void ConsumerLinks::onGlobalRemove(void* data, uint32_t id) {
  static_cast<ConsumerLinks*>(data)->links_.erase(id);
}

void ConsumerLinks::onNodeInfo(void* data, const pw_node_info* info) {
  auto* consumer = static_cast<Consumer*>(data);
  // Later infos carry only what changed.
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 || info->props == nullptr) return;
  const char* api = spa_dict_lookup(info->props, PW_KEY_CLIENT_API);
  consumer->known = true;
  consumer->follows = api == nullptr || std::strcmp(api, "v4l2") != 0;
  // Not from within the proxy's own event.
  timespec soon{0, 1'000'000};
  // Relative and without an interval: it fires once, 1 ms from now, and another consumer's info
  // within that time puts it off for both.
  pw_loop_update_timer(consumer->owner->loop_, consumer->owner->letGo_, &soon, nullptr, false);
}

}  // namespace camera_pipewire
