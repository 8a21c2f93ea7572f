// Core semantics: events, waits, tunnels, flushes, buffers, counted init, teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "media_fixtures.h"
#include "omx/component.h"
#include "omx/ilclient.h"
#include "pipeline.h"

namespace vt::omx::test {
namespace {

using namespace std::chrono_literals;
using namespace vt::test;

// A component whose events and buffer handling the test controls.
class Probe final : public Component {
 public:
  // Port numbers the tests use both in commands and when matching events.
  static constexpr OMX_U32 kIn = 1, kOut = 2;
  Probe() : Component("probe") {
    // Two input buffers of 1024 bytes. The tests count on both numbers: a third request must find
    // nothing, and offsets are checked against this size. The output port has no buffers and
    // serves for events.
    add_port(kIn, OMX_DirInput, OMX_PortDomainOther, 2, 1024);
    add_port(kOut, OMX_DirOutput, OMX_PortDomainOther, 0, 0);
  }
  // Stops here rather than leaving it to the base class: once this destructor has finished, the
  // overrides below and the members they write are gone.
  ~Probe() override { stop(); }
  // Notes what arrived and then either hands the buffer back or holds on to it, as keep says. The
  // first byte is read at the offset, not at the start, and not at all when the length is zero.
  Use on_buffer(OMX_BUFFERHEADERTYPE* b) override {
    last_len = b->nFilledLen;
    last_offset = b->nOffset;
    last_first_byte = b->nFilledLen ? b->pBuffer[b->nOffset] : 0;
    last_flags = b->nFlags;
    ++buffers;
    return keep.load() ? Use::Kept : Use::Done;
  }
  void on_eos(OMX_U32) override { ++eos; }
  // Counts just the input side, so a flush of the output port leaves the number alone.
  void on_flush(OMX_U32 port) override {
    if (port == kIn) ++flushes;
  }
  // Atomic, so the test can set and read them whichever thread the handlers run on.
  std::atomic<bool> keep{false};
  std::atomic<int> buffers{0}, eos{0}, flushes{0};
  std::atomic<OMX_U32> last_len{0}, last_offset{0}, last_flags{0};
  std::atomic<int> last_first_byte{0};
};

// Weak, so this global does not keep a component alive and upset the leak checks in TearDown.
std::weak_ptr<Probe> g_probe;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pipeline creates components by name and hands out just its own handle type. The factory
    // leaves a reference behind so that SetUp can reach the object itself.
    register_factory("probe", [] {
      auto p = std::make_shared<Probe>();
      g_probe = p;
      return p;
    });
    ASSERT_TRUE(pipeline.open());
    comp = pipeline.create("probe", ILCLIENT_ENABLE_INPUT_BUFFERS);
    ASSERT_NE(comp, nullptr);
    probe = g_probe.lock();
  }
  void TearDown() override {
    // The test's own reference goes first; while it lived, the component could not be destroyed
    // and would still be counted as live.
    probe.reset();
    pipeline.cleanup_components();  // from whatever state the case left
    pipeline.teardown();
    register_factory("probe", nullptr);
    // These counts run across the process, so a component, context or init left over by a test
    // fails that test and not a later one.
    EXPECT_EQ(live_components(), 0);
    EXPECT_EQ(live_contexts(), 0);
    EXPECT_EQ(core_refcount(), 0);
  }
  OMX_HANDLETYPE handle() { return ilclient_get_handle(comp); }

  Pipeline pipeline;
  COMPONENT_T* comp = nullptr;
  std::shared_ptr<Probe> probe;
};

TEST_F(CoreTest, WaitForEventTimesOutConsumesAndReportsErrors) {
  const auto t0 = std::chrono::steady_clock::now();
  // Event data come in pairs of a value and an ignore flag: port kOut must match exactly, while
  // the final 1 accepts any second value. Nothing was posted, so the wait must last its full 150
  // ms.
  EXPECT_EQ(ilclient_wait_for_event(comp, OMX_EventPortSettingsChanged, Probe::kOut, 0, 0, 1,
                                    ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, 150),
            -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

  // Posted from another thread while waiting without limit.
  std::thread poster([p = probe] {
    std::this_thread::sleep_for(30ms);
    p->post_event(OMX_EventBufferFlag, kRenderIn, OMX_BUFFERFLAG_EOS);
  });
  EXPECT_EQ(ilclient_wait_for_event(comp, OMX_EventBufferFlag, kRenderIn, 0, OMX_BUFFERFLAG_EOS, 0,
                                    ILCLIENT_BUFFER_FLAG_EOS, -1),
            0);
  poster.join();
  // The wait took the event out of the queue, so looking for it again finds nothing.
  EXPECT_EQ(ilclient_remove_event(comp, OMX_EventBufferFlag, kRenderIn, 0, OMX_BUFFERFLAG_EOS, 0), -1) << "consumed";

  // An error event ends the wait only when asked for, and is consumed.
  probe->post_event(OMX_EventError, OMX_ErrorStreamCorrupt, 0);
  // Without the error flag the waiting error is passed over and the wait simply runs out with -1.
  // It stays queued for the next call, which asks for it and gets -2.
  EXPECT_EQ(
      ilclient_wait_for_event(comp, OMX_EventPortSettingsChanged, Probe::kOut, 0, 0, 1, ILCLIENT_PARAMETER_CHANGED, 50),
      -1);
  EXPECT_EQ(ilclient_wait_for_event(comp, OMX_EventPortSettingsChanged, Probe::kOut, 0, 0, 1,
                                    ILCLIENT_EVENT_ERROR | ILCLIENT_PARAMETER_CHANGED, 5000),
            -2);
  EXPECT_EQ(ilclient_remove_event(comp, OMX_EventError, 0, 1, 0, 1), -1);

  // Data matching: ignore flags and exact values.
  probe->post_event(OMX_EventPortSettingsChanged, Probe::kOut, 7);
  // One event with data 7 is queued. The wrong port and the wrong exact value 8 both miss and must
  // leave it in place; ignoring the second value then takes it, and one more try finds nothing.
  EXPECT_EQ(ilclient_remove_event(comp, OMX_EventPortSettingsChanged, Probe::kIn, 0, 0, 1), -1);
  EXPECT_EQ(ilclient_remove_event(comp, OMX_EventPortSettingsChanged, Probe::kOut, 0, 8, 0), -1);
  EXPECT_EQ(ilclient_remove_event(comp, OMX_EventPortSettingsChanged, Probe::kOut, 0, 0, 1), 0);
  EXPECT_EQ(ilclient_remove_event(comp, OMX_EventPortSettingsChanged, Probe::kOut, 0, 0, 1), -1);

  // A flood of events (a hostile stream changing format again and again) is bounded, and never
  // pushes out a command completion someone waits for.
  probe->post_event(OMX_EventCmdComplete, OMX_CommandFlush, Probe::kIn);
  // Three times what the queue can hold, posted after the completion, so the completion is the
  // oldest entry when the overflow begins.
  for (OMX_U32 i = 0; i < 3 * Component::kMaxEvents; ++i)
    probe->post_event(OMX_EventPortSettingsChanged, Probe::kOut, i);
  // A time-out of zero means the completion must already be in the queue.
  EXPECT_EQ(
      ilclient_wait_for_event(comp, OMX_EventCmdComplete, OMX_CommandFlush, 0, Probe::kIn, 0, ILCLIENT_PORT_FLUSH, 0),
      0);
  int kept = 0;
  while (ilclient_remove_event(comp, OMX_EventPortSettingsChanged, Probe::kOut, 0, 0, 1) == 0) ++kept;
  // The completion held one place throughout the flood, which leaves one fewer than the limit for
  // the other events.
  EXPECT_EQ(kept, int(Component::kMaxEvents) - 1);
}

TEST_F(CoreTest, BuffersHonourOffsetLengthFlagsAndComeBack) {
  ASSERT_EQ(ilclient_change_component_state(comp, OMX_StateIdle), 0);
  ASSERT_EQ(ilclient_enable_port_buffers(comp, Probe::kIn, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ilclient_change_component_state(comp, OMX_StateExecuting), 0);
  EXPECT_EQ(probe->state(), OMX_StateExecuting);

  // The last argument says whether to block. With 0 the call returns null at once when no buffer
  // is free, as the third call shows.
  OMX_BUFFERHEADERTYPE* a = ilclient_get_input_buffer(comp, Probe::kIn, 0);
  OMX_BUFFERHEADERTYPE* b = ilclient_get_input_buffer(comp, Probe::kIn, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nAllocLen, 1024u);
  EXPECT_EQ(ilclient_get_input_buffer(comp, Probe::kIn, 0), nullptr) << "both lent out";

  struct Case {
    OMX_U32 offset, len;
    OMX_ERRORTYPE want;
  };
  // The first two reach 1025 in a buffer of 1024. In the third, 0xFFFFFFF0 + 0x20 wraps to 0x10 in
  // 32 bits, so a check that simply adds the two would let it through. A refused buffer stays with
  // the caller, and a is used again below.
  for (const Case& c : {Case{1024, 1, OMX_ErrorBadParameter}, Case{1000, 25, OMX_ErrorBadParameter},
                        Case{0xFFFFFFF0u, 0x20, OMX_ErrorBadParameter}}) {
    a->nOffset = c.offset;
    a->nFilledLen = c.len;
    EXPECT_EQ(OMX_EmptyThisBuffer(handle(), a), c.want) << c.offset << "+" << c.len;
  }
  // The marker sits at the offset, so reading from the start of the buffer would not find it.
  // Bytes 100 to 123 are well inside.
  a->pBuffer[100] = 0x5A;
  a->nOffset = 100;
  a->nFilledLen = 24;
  a->nFlags = OMX_BUFFERFLAG_EOS | OMX_BUFFERFLAG_STARTTIME;
  ASSERT_EQ(OMX_EmptyThisBuffer(handle(), a), OMX_ErrorNone);
  // Blocking get returns the emptied buffer.
  EXPECT_EQ(ilclient_get_input_buffer(comp, Probe::kIn, 1), a);
  // Safe to compare now: the buffer came back, so the component has finished with it.
  EXPECT_EQ(probe->last_offset.load(), 100u);
  EXPECT_EQ(probe->last_len.load(), 24u);
  EXPECT_EQ(probe->last_first_byte.load(), 0x5A);
  EXPECT_EQ(probe->last_flags.load(), OMX_BUFFERFLAG_EOS | OMX_BUFFERFLAG_STARTTIME);
  EXPECT_EQ(probe->eos.load(), 1);

  // A kept buffer comes back with the flush, which completes with its event.
  probe->keep = true;
  // b was lent out all this time, which is why the blocking call above could return nothing but a.
  b->nOffset = 0;
  b->nFilledLen = 1;
  b->nFlags = 0;
  ASSERT_EQ(OMX_EmptyThisBuffer(handle(), b), OMX_ErrorNone);
  EXPECT_EQ(OMX_EmptyThisBuffer(handle(), b), OMX_ErrorIncorrectStateOperation) << "already submitted";
  // Sent with the offset, length and flags it already had; what matters is that both buffers are
  // now with the component.
  ASSERT_EQ(OMX_EmptyThisBuffer(handle(), a), OMX_ErrorNone);
  EXPECT_EQ(OMX_SendCommand(handle(), OMX_CommandFlush, Probe::kIn, nullptr), OMX_ErrorNone);
  EXPECT_EQ(ilclient_wait_for_event(comp, OMX_EventCmdComplete, OMX_CommandFlush, 0, Probe::kIn, 0, ILCLIENT_PORT_FLUSH,
                                    10000),
            0);
  EXPECT_EQ(probe->flushes.load(), 1);
  // Both must be free again although the component kept them: the flush gives them back. Neither
  // call blocks, so they were returned before the completion event was seen.
  EXPECT_NE(ilclient_get_input_buffer(comp, Probe::kIn, 0), nullptr);
  EXPECT_NE(ilclient_get_input_buffer(comp, Probe::kIn, 0), nullptr);
  EXPECT_EQ(OMX_SendCommand(handle(), OMX_CommandFlush, 77, nullptr), OMX_ErrorBadPortIndex);

  // With the buffers gone a blocking request could wait for ever, so it has to return null
  // instead.
  ilclient_disable_port_buffers(comp, Probe::kIn, nullptr, nullptr, nullptr);
  EXPECT_EQ(ilclient_get_input_buffer(comp, Probe::kIn, 1), nullptr) << "no buffers: no blocking";
}

TEST_F(CoreTest, CallerAllocatorIsUsedAndReleased) {
  struct Counts {
    int allocs = 0, frees = 0;
  } counts;
  // Lambdas without captures, so they convert to the plain function pointers the call takes. The
  // counters travel through the user data pointer.
  auto alloc = [](void* ud, unsigned size, unsigned, const char*) -> void* {
    ++static_cast<Counts*>(ud)->allocs;
    return std::malloc(size);
  };
  auto release = [](void* ud, void* p) {
    ++static_cast<Counts*>(ud)->frees;
    std::free(p);
  };
  ASSERT_EQ(ilclient_enable_port_buffers(comp, Probe::kIn, alloc, release, &counts), 0);
  // One allocation for each of the port's two buffers, matched by two releases below. Memory from
  // a caller's allocator must go back through the caller's release.
  EXPECT_EQ(counts.allocs, 2);
  ilclient_disable_port_buffers(comp, Probe::kIn, nullptr, release, &counts);
  EXPECT_EQ(counts.frees, 2);
}

TEST_F(CoreTest, ParametersAndStates) {
  OMX_PARAM_PORTDEFINITIONTYPE def;
  init_struct(def);
  def.nPortIndex = Probe::kIn;
  ASSERT_EQ(OMX_GetParameter(handle(), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  EXPECT_EQ(def.nBufferSize, 1024u);
  def.nBufferSize = 5000;
  EXPECT_EQ(OMX_SetParameter(handle(), OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  // Cleared first, so the 5000 read back can come from the component alone and not from what was
  // left in the structure.
  def.nBufferSize = 0;
  OMX_GetParameter(handle(), OMX_IndexParamPortDefinition, &def);
  EXPECT_EQ(def.nBufferSize, 5000u);
  // The structure states its own size, and one that claims too little is refused before anything
  // is written into it.
  def.nSize = 8;  // too short for the structure
  EXPECT_EQ(OMX_GetParameter(handle(), OMX_IndexParamPortDefinition, &def), OMX_ErrorBadParameter);
  EXPECT_EQ(OMX_GetParameter(nullptr, OMX_IndexParamPortDefinition, &def), OMX_ErrorBadParameter);
  // A pointer that is not null but belongs to no component must be refused as well.
  int foreign = 0;
  EXPECT_EQ(OMX_SendCommand(&foreign, OMX_CommandFlush, 1, nullptr), OMX_ErrorBadParameter);

  // Straight from Loaded to Executing, back to Loaded; the same state again is reached at once.
  EXPECT_EQ(ilclient_change_component_state(comp, OMX_StateExecuting), 0);
  EXPECT_EQ(ilclient_change_component_state(comp, OMX_StateExecuting), 0);
  ilclient_state_transition(pipeline.list(), OMX_StateIdle);
  EXPECT_EQ(probe->state(), OMX_StateIdle);
  ilclient_state_transition(pipeline.list(), OMX_StateLoaded);
  EXPECT_EQ(probe->state(), OMX_StateLoaded);
  // Loaded to Pause is not an allowed step, and the failure is reported as -1.
  EXPECT_EQ(ilclient_change_component_state(comp, OMX_StatePause), -1);
}

TEST(CoreTunnel, SetupWaitsForTheSourceFormat) {
  Pipeline p;
  ASSERT_TRUE(p.open());
  COMPONENT_T* dec = p.create("image_decode", ILCLIENT_ENABLE_INPUT_BUFFERS | ILCLIENT_DISABLE_ALL_PORTS);
  COMPONENT_T* ren = p.create("video_render", ILCLIENT_DISABLE_ALL_PORTS);
  ASSERT_TRUE(dec && ren);
  TUNNEL_T* tunnel = p.tunnel(dec, kImageDecodeOut, ren, kRenderIn);

  // No picture yet: the wait runs out.
  const auto t0 = std::chrono::steady_clock::now();
  // The decoder has no input, so its output has no format to agree on, and the set-up uses up the
  // 120 ms it was given.
  EXPECT_EQ(ilclient_setup_tunnel(tunnel, 0, 120), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);

  // The format arrives while the set-up waits.
  ilclient_change_component_state(dec, OMX_StateIdle);
  ASSERT_TRUE(p.enable_input(dec, kImageDecodeIn));
  ilclient_change_component_state(dec, OMX_StateExecuting);
  const auto jpeg = jpeg_bytes(vt::media::Picture(64, 48, {200, 10, 10}), vt::media::JpegKind::Baseline);
  // The set-up blocks the main thread until a format is known, so the picture has to come from
  // another one. The delay lets the wait begin first.
  std::thread feeder([&] {
    std::this_thread::sleep_for(50ms);
    OMX_BUFFERHEADERTYPE* b = ilclient_get_input_buffer(dec, kImageDecodeIn, 1);
    ASSERT_NE(b, nullptr);
    std::memcpy(b->pBuffer, jpeg.data(), jpeg.size());
    b->nFilledLen = OMX_U32(jpeg.size());
    b->nOffset = 0;
    b->nFlags = OMX_BUFFERFLAG_EOS;
    EXPECT_EQ(OMX_EmptyThisBuffer(ilclient_get_handle(dec), b), OMX_ErrorNone);
  });
  EXPECT_EQ(ilclient_setup_tunnel(tunnel, 0, 20000), 0);
  feeder.join();
  // The set-up notices the format event but leaves it available, so a caller can still collect it
  // afterwards.
  EXPECT_EQ(ilclient_remove_event(dec, OMX_EventPortSettingsChanged, kImageDecodeOut, 0, 0, 1), 0);
  OMX_PARAM_PORTDEFINITIONTYPE def;
  init_struct(def);
  def.nPortIndex = kImageDecodeOut;
  OMX_GetParameter(ilclient_get_handle(dec), OMX_IndexParamPortDefinition, &def);
  EXPECT_EQ(def.format.image.nFrameWidth, 64u);
  EXPECT_EQ(def.format.image.nFrameHeight, 48u);
  EXPECT_EQ(def.bEnabled, OMX_TRUE);

  // Flushing the tunnel completes on both ends (the helper waits for both events).
  ilclient_flush_tunnels(p.tunnels(), 0);
  // The helper must take both completions with it; one left behind could satisfy a later wait for
  // a different flush.
  EXPECT_EQ(ilclient_remove_event(dec, OMX_EventCmdComplete, OMX_CommandFlush, 0, kImageDecodeOut, 0), -1)
      << "consumed by the flush helper";
  // Taken down by hand so that the count below is checked while p is still in scope.
  p.teardown();
  EXPECT_EQ(live_components(), 0);
}

// Six players start and stop their pipelines at once, each with its own counted init, while
// one more init is held throughout: nobody's de-init takes down another's components.
TEST(CoreInit, CountedAcrossThreads) {
  // This extra init keeps the count above zero, so no player's de-init can be the last one and
  // shut the core down under the others.
  ASSERT_EQ(OMX_Init(), OMX_ErrorNone);
  const int base = core_refcount();
  std::atomic<int> failures{0};
  std::vector<std::thread> players;
  // Six threads with 25 rounds each make 150 pipelines, which gives their inits and de-inits many
  // chances to overlap.
  for (int t = 0; t < 6; ++t)
    players.emplace_back([&failures] {
      for (int i = 0; i < 25; ++i) {
        ILCLIENT_T* c = ilclient_init();
        if (!c || OMX_Init() != OMX_ErrorNone) {
          ++failures;
          return;
        }
        COMPONENT_T *dec = nullptr, *ren = nullptr;
        if (ilclient_create_component(c, &dec, "image_decode", ILCLIENT_DISABLE_ALL_PORTS) != 0 ||
            ilclient_create_component(c, &ren, "video_render", ILCLIENT_DISABLE_ALL_PORTS) != 0)
          ++failures;
        // The list ends at its first null, so the third entry is needed.
        COMPONENT_T* list[3] = {dec, ren, nullptr};
        // One component goes to Idle while the other stays in Loaded, so the step back to Loaded
        // below has to cope with both.
        if (dec && ilclient_change_component_state(dec, OMX_StateIdle) != 0) ++failures;
        ilclient_state_transition(list, OMX_StateLoaded);
        ilclient_cleanup_components(list);
        // De-init comes after the components are cleaned up, and the client context is destroyed
        // last.
        if (OMX_Deinit() != OMX_ErrorNone) ++failures;
        ilclient_destroy(c);
      }
    });
  for (auto& p : players) p.join();
  EXPECT_EQ(failures.load(), 0);
  // Back to the count from before the threads, so inits and de-inits balanced. Then the outer init
  // is released, and one de-init too many must be refused without taking the count below zero.
  EXPECT_EQ(core_refcount(), base);
  EXPECT_EQ(live_components(), 0);
  EXPECT_EQ(live_contexts(), 0);
  EXPECT_EQ(OMX_Deinit(), OMX_ErrorNone);
  EXPECT_NE(OMX_Deinit(), OMX_ErrorNone) << "more de-inits than inits";
  EXPECT_EQ(core_refcount(), 0);
}

// The video player's teardown when set-up failed half-way: null components in the lists and
// tunnels whose ends were never created.
TEST(CoreTeardown, SkipsWhatWasNotCreated) {
  ILCLIENT_T* client = ilclient_init();
  ASSERT_EQ(OMX_Init(), OMX_ErrorNone);
  COMPONENT_T* render = nullptr;
  COMPONENT_T* missing = nullptr;
  // A failed creation leaves the pointer null, and the rest of the test uses that null as a real
  // teardown would.
  EXPECT_EQ(ilclient_create_component(client, &missing, "no_such_component", ILCLIENT_DISABLE_ALL_PORTS), -1);
  EXPECT_EQ(missing, nullptr);
  ASSERT_EQ(ilclient_create_component(client, &render, "video_render", ILCLIENT_DISABLE_ALL_PORTS), 0);
  COMPONENT_T* list[5] = {render, nullptr, nullptr, nullptr, nullptr};
  // Starts zeroed, so the fourth entry ends the list. The first and third tunnels lack both ends,
  // while the second has its sink but no source.
  TUNNEL_T tunnels[4] = {};
  set_tunnel(&tunnels[0], missing, kVideoDecodeOut, missing, kSchedulerIn);
  set_tunnel(&tunnels[1], missing, kSchedulerOut, render, kRenderIn);
  set_tunnel(&tunnels[2], missing, kClockOut, missing, kSchedulerClock);
  EXPECT_NE(ilclient_setup_tunnel(&tunnels[1], 0, 0), 0);

  // From here each call gets a null component. It must report failure at once, and the blocking
  // buffer request must not wait for a buffer that cannot come.
  EXPECT_EQ(ilclient_change_component_state(missing, OMX_StateIdle), -1);
  EXPECT_EQ(ilclient_get_input_buffer(missing, kVideoDecodeIn, 1), nullptr);
  EXPECT_EQ(ilclient_wait_for_event(missing, OMX_EventBufferFlag, kRenderIn, 0, 1, 0, 0, 10), -1);
  EXPECT_EQ(ilclient_remove_event(missing, OMX_EventBufferFlag, kRenderIn, 0, 1, 0), -1);
  EXPECT_EQ(ilclient_enable_port_buffers(missing, kVideoDecodeIn, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(OMX_SendCommand(ilclient_get_handle(missing), OMX_CommandFlush, kVideoDecodeIn, nullptr),
            OMX_ErrorBadParameter);
  // The usual teardown order: flush, give back buffers, disable and take down tunnels, step the
  // states down, then clean up. Each step has to skip the missing parts and still deal with the
  // one component that exists.
  ilclient_flush_tunnels(tunnels, 0);
  ilclient_disable_port_buffers(missing, kVideoDecodeIn, nullptr, nullptr, nullptr);
  // Goes through all four entries, so the empty one at the end is disabled as well.
  for (auto& t : tunnels) ilclient_disable_tunnel(&t);
  ilclient_teardown_tunnels(tunnels);
  ilclient_state_transition(list, OMX_StateIdle);
  ilclient_state_transition(list, OMX_StateLoaded);
  ilclient_cleanup_components(list);
  OMX_Deinit();
  ilclient_destroy(client);
  ilclient_destroy(nullptr);
  ilclient_cleanup_components(nullptr);
  EXPECT_EQ(live_components(), 0);
  EXPECT_EQ(live_contexts(), 0);
}

// The test support's pipelines come down from any point: a set-up that failed half-way, a
// teardown done twice, a pipeline built again after one. Nothing is left behind.
TEST(CoreTeardown, PipelinesComeDownFromAnyPoint) {
  const auto jpeg = jpeg_bytes(vt::media::Picture(64, 48, {200, 10, 10}), vt::media::JpegKind::Baseline);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"sink missing",
       [] {
         DecoderToSink p;
         // The build fails at its sink, after which teardown must still release whatever had been
         // made by then.
         EXPECT_FALSE(p.build("no_such_component", kRenderIn));
         p.teardown();
       }},
      {"torn down twice",
       [] {
         VideoPipeline p;
         EXPECT_TRUE(p.build());
         p.teardown();
         p.teardown();
       }},
      {"built again",
       [&jpeg] {
         StillPipeline p;
         // An empty string means the picture was shown; otherwise it holds the reason, which the
         // failed comparison prints.
         EXPECT_EQ(p.present(jpeg, 5, 255), "");
         p.teardown();
         EXPECT_EQ(p.present(jpeg, 5, 255), "");
         // The lists hold the new pipeline alone, as the state steps and the flushes take them.
         EXPECT_TRUE(p.list()[0] == p.decoder && p.list()[1] == p.render && !p.list()[2]);
         EXPECT_TRUE(p.tunnels()[0].source == p.decoder && !p.tunnels()[1].source);
       }},
  };
  // Another user's init is held throughout: a teardown de-inits only its own.
  ASSERT_EQ(OMX_Init(), OMX_ErrorNone);
  const int base = core_refcount();
  for (const auto& [name, run] : cases) {
    // Adds the case's name to any failure inside, since the checks below are the same for all
    // three.
    SCOPED_TRACE(name);
    run();
    EXPECT_EQ(live_components(), 0);
    EXPECT_EQ(live_contexts(), 0);
    EXPECT_EQ(core_refcount(), base);
  }
  EXPECT_EQ(OMX_Deinit(), OMX_ErrorNone);
}

TEST(CoreTeardown, CreationNeedsAnInitialisedCore) {
  // The test needs a core nobody has initialised. A count left by an earlier test would let the
  // first creation succeed, so the test stops here instead.
  ASSERT_EQ(core_refcount(), 0);
  ILCLIENT_T* client = ilclient_init();
  COMPONENT_T* c = nullptr;
  // A client context alone is not enough. The same call succeeds below once the core is
  // initialised, so the missing init is the reason for the failure.
  EXPECT_EQ(ilclient_create_component(client, &c, "video_render", ILCLIENT_FLAGS_NONE), -1);
  // Components left in a context go with it.
  ASSERT_EQ(OMX_Init(), OMX_ErrorNone);
  ASSERT_EQ(ilclient_create_component(client, &c, "video_render", ILCLIENT_FLAGS_NONE), 0);
  // The component is not cleaned up by hand; destroying its context has to take it along, and that
  // happens while the core is still initialised.
  ilclient_destroy(client);
  OMX_Deinit();
  EXPECT_EQ(live_components(), 0);
}

}  // namespace
}  // namespace vt::omx::test
