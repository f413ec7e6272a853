// Which consumers are linked to one node, and whether every one of them
// follows a renegotiation of the node's buffers. Programs that read the node
// through PipeWire's V4L2 layer do not: when the buffers are made again in
// mid-stream the layer drops the ones the program had queued, and its next
// dequeue fails. Such a consumer is known by its node's "client.api" being
// "v4l2", which only the node's own info carries, so each linked consumer's
// node is bound until its info has come, and let go soon after, so that
// the proxy is not left to race the node's own removal.
//
// It also suspends the node when asked, as the session manager does a while
// after its last consumer left: the node lets go of its format and buffers,
// so the next consumer negotiates both afresh instead of inheriting a buffer
// set whose buffers a consumer took with it when it closed.
//
// Thread-safety: every call and callback on the thread of the PipeWire loop
// the core belongs to.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace camera_pipewire {

class ConsumerLinks {
 public:
  // Watches the links of the core's graph; empty when PipeWire refused a registry.
  static std::unique_ptr<ConsumerLinks> watch(pw_core* core);
  ~ConsumerLinks();
  ConsumerLinks(const ConsumerLinks&) = delete;
  ConsumerLinks& operator=(const ConsumerLinks&) = delete;

  // The node whose consumers count; links from other nodes are ignored.
  void setNode(uint32_t nodeId) { nodeId_ = nodeId; }
  // Whether every consumer linked now is known to follow a renegotiation
  // (one whose node has not told what it is yet does not count as following).
  bool followRenegotiation() const;
  // Whether any consumer is linked, streaming or not.
  bool linked() const { return !links_.empty(); }

  // Suspends the node (setNode's): no format, no buffers, until a consumer comes.
  void suspendNode();

 private:
  struct Token {};

 public:
  explicit ConsumerLinks(Token) {}

 private:
  struct Consumer {
    Consumer() = default;
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;
    ~Consumer();
    ConsumerLinks* owner = nullptr;
    pw_proxy* node = nullptr;
    spa_hook listener{};       // the node's info
    spa_hook proxyListener{};  // the node going away first
    bool known = false;
    bool follows = false;
  };

  static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type,
                       uint32_t version, const spa_dict* props);
  static void onGlobalRemove(void* data, uint32_t id);
  static void onNodeInfo(void* data, const pw_node_info* info);
  static void onNodeRemoved(void* data);
  static void onLetGo(void* data, uint64_t expirations);
  // Lets go of the consumer's node proxy (its info stays).
  static void dropNode(Consumer* consumer);

  pw_proxy* self_ = nullptr;  // the node itself, bound for suspendNode
  pw_loop* loop_ = nullptr;
  spa_source* letGo_ = nullptr;  // drops the proxies whose info has come
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  uint32_t nodeId_ = SPA_ID_INVALID;
  std::unordered_map<uint32_t, std::unique_ptr<Consumer>> links_;  // by link id
};

}  // namespace camera_pipewire
