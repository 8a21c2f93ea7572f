// `--dmx ola[:U]`: the player as a client of a running olad (Debian's libola), fed each DMX update
// of universe U. One thread: it connects, registers for the universe and runs the client's event
// loop until olad goes away; then it waits kRetry (on its stop event) and tries again.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <ola/Callback.h>
#include <ola/DmxBuffer.h>
#include <ola/client/ClientWrapper.h>
#include <ola/client/OlaClient.h>
#include <ola/io/Descriptor.h>
#include <ola/io/SelectServer.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "dmxnet/dmxnet.h"
#include "dmxnet/ola_feed.h"
#include "io/board.h"
#include "io/fd.h"

namespace vt::dmxnet {

namespace {

class OlaSource final : public Receiver {
 public:
  OlaSource(int universe, int address, io::Fd stop)
      : universe_(universe),
        stop_(std::move(stop)),
        feed_(universe, address, [](const Channels& c) { io::emu_offer_channels(c); }) {
    thread_ = std::thread([this] { run(); });
  }
  ~OlaSource() override {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  Counts counts() const override { return {frames_.load(), 0, 0}; }
  std::vector<SourceInfo> sources() const override {
    std::lock_guard lock(feed_mutex_);
    return feed_.sources(Clock::now());
  }

 private:
  void run() {
    // A write to a socket olad has just closed must not end the player.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      connect_and_serve();
      if (stopping()) return;
      pollfd p{stop_.get(), POLLIN, 0};
      int n;
      do {
        n = ::poll(&p, 1, int(std::chrono::milliseconds(OlaFeed::kRetry).count()));
      } while (n < 0 && errno == EINTR);
      if (n != 0) return;  // stop requested (or poll failed: nothing to wait on)
    }
  }

  bool stopping() const {
    pollfd p{stop_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // One connection, from its attempt to its loss (or the stop). A fresh client each time: the
  // library's wrapper does not rebuild its client for a new socket.
  void connect_and_serve() {
    ola::client::OlaClientWrapper wrapper;
    if (!wrapper.Setup()) {
      std::lock_guard lock(feed_mutex_);
      feed_.unreachable("no answer on its client port");
      return;
    }
    ola::io::SelectServer* ss = wrapper.GetSelectServer();
    ola::client::OlaClient* client = wrapper.GetClient();
    {
      std::lock_guard lock(feed_mutex_);
      feed_.connected(Clock::now());
    }
    client->SetDMXCallback(ola::NewCallback(this, &OlaSource::on_update));
    client->RegisterUniverse(unsigned(universe_), ola::client::REGISTER,
                             ola::NewSingleCallback(this, &OlaSource::on_registered));
    // The values olad holds now, so a (re)connection follows them without waiting for a change.
    client->FetchDMX(unsigned(universe_), ola::NewSingleCallback(this, &OlaSource::on_fetched));
    ola::io::UnmanagedFileDescriptor stop(stop_.get());
    stop.SetOnData(ola::NewCallback(ss, &ola::io::SelectServer::Terminate));
    ss->AddReadDescriptor(&stop);
    ss->Run();  // until olad closes the connection (the wrapper then ends the loop) or the stop
    ss->RemoveReadDescriptor(&stop);
    if (stopping()) return;
    std::lock_guard lock(feed_mutex_);
    feed_.lost("connection closed", Clock::now());
  }

  void on_registered(const ola::client::Result& result) {
    if (!result.Success()) fprintf(stderr, "ola: olad refused universe %d: %s\n", universe_, result.Error().c_str());
  }
  void on_fetched(const ola::client::Result& result, const ola::client::DMXMetadata&, const ola::DmxBuffer& data) {
    if (result.Success() && data.Size() > 0) on_data(data);
  }
  void on_update(const ola::client::DMXMetadata& meta, const ola::DmxBuffer& data) {
    if (int(meta.universe) == universe_) on_data(data);
  }
  void on_data(const ola::DmxBuffer& data) {
    std::lock_guard lock(feed_mutex_);
    feed_.data(data.GetRaw(), data.Size(), Clock::now());
    frames_.store(feed_.frames(), std::memory_order_relaxed);
  }

  const int universe_;
  io::Fd stop_;
  mutable std::mutex feed_mutex_;  // the source thread drives the feed; sources() reads it
  OlaFeed feed_;
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Receiver> start_ola(const Options& options, std::string* error) {
  const int universe = options.universe < 0 ? 1 : options.universe;
  io::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) {
    if (error) *error = std::string("eventfd: ") + strerror(errno);
    return nullptr;
  }
  fprintf(stderr, "ola: client of olad for universe %d, channels %d to %d\n", universe, options.address,
          options.address + 15);
  return std::make_unique<OlaSource>(universe, options.address, std::move(stop));
}

}  // namespace vt::dmxnet
