/*
 * Unit tests for the shared audio-library state. Clients join with OnAudioCreated and leave with
 * OnAudioTerminate: the first client gets a context from the fixture's factory, and the last
 * client to leave destroys it. FakeLibrary counts contexts made and alive and can make creation
 * fail. FakeContext serves its fixed device lists. FakeClient counts stop and restart callbacks
 * and returns a chosen restart error. The tests cover restarts, device listing with and without a
 * shared context, context generations and the exit lock. TearDown checks that each fixture test
 * leaves no context and no registered client behind.
 */
#include "bridge/externalaudio/audio_client_list.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace bridge::externalaudio {
namespace {

// Counts contexts and hands out fixed device lists; creation can be made to fail.
struct FakeLibrary {
  // Incremented once per successful factory call and never decremented, so it counts every context
  // ever made.
  int created = 0;
  // Raised by each FakeContext constructor and lowered by its destructor, so 0 means no context
  // exists at that moment.
  int alive = 0;
  bool failCreate = false;
  std::vector<DeviceInfo> playbacks{{0, "Speaker", 2, 48000}};
  std::vector<DeviceInfo> captures{{1, "Mic", 1, 48000}};
};

class FakeContext : public AudioContext {
 public:
  explicit FakeContext(FakeLibrary& library) : library_(library) { ++library_.alive; }
  ~FakeContext() override { --library_.alive; }
  base::Result<std::vector<DeviceInfo>> GetDevices(DeviceType type) override {
    // Any type other than Playback gets the capture list.
    return type == DeviceType::Playback ? library_.playbacks : library_.captures;
  }

 private:
  // Held by reference, so the FakeLibrary must outlive every context made from it; the fixture
  // declares library before factory for that reason.
  FakeLibrary& library_;
};

class FakeClient : public ExternalAudioClient {
 public:
  explicit FakeClient(std::string name, base::Error restartError = {})
      : name_(std::move(name)), restartError_(std::move(restartError)) {}
  void OnBeforeStop() override { ++stops; }
  // The stored error is returned on every restart; a default-constructed one is treated as
  // success, as client b in the restart test shows.
  base::Error OnRestarted() override {
    ++restarts;
    return restartError_;
  }
  std::string Describe() const override { return name_; }

  int stops = 0;
  int restarts = 0;

 private:
  std::string name_;
  base::Error restartError_;
};

class AudioClientListTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave no context behind for the next test: a last client's exit destroys it.
    FakeClient sweeper("sweeper");
    // A falsy error means the sweeper was registered and must be removed. If creation failed,
    // nothing was registered and there is nothing to terminate.
    if (!OnAudioCreated(sweeper))
      OnAudioTerminate(sweeper);
    EXPECT_EQ(library.alive, 0);
    EXPECT_TRUE(GetAudioLibraryInstance().clients.empty());
  }

  FakeLibrary library;
  // The lambda captures this, so failCreate can be flipped by a test at any time. A failing call
  // returns the error and leaves created unchanged.
  ScopedAudioContextFactory factory{[this]() -> base::Result<std::unique_ptr<AudioContext>> {
    if (library.failCreate)
      return base::Error("no audio back-end");
    ++library.created;
    return std::unique_ptr<AudioContext>(std::make_unique<FakeContext>(library));
  }};
};

TEST_F(AudioClientListTest, SecondClientSharesTheContextAndTheLastOneDestroysIt) {
  FakeClient first("first"), second("second");
  ASSERT_FALSE(OnAudioCreated(first));
  ASSERT_FALSE(OnAudioCreated(second));
  // The second registration reuses the context made for the first.
  EXPECT_EQ(library.created, 1);

  EXPECT_FALSE(OnAudioTerminate(first));
  EXPECT_EQ(first.stops, 1);
  // The departing client is stopped, but the context survives while another client is still
  // registered.
  EXPECT_EQ(library.alive, 1);

  EXPECT_FALSE(OnAudioTerminate(second));
  EXPECT_EQ(library.alive, 0);
  EXPECT_FALSE(GetAudioLibraryInstance().initialized);
}

TEST_F(AudioClientListTest, ClientIsNotRegisteredWhenNoContextCanBeMade) {
  library.failCreate = true;
  FakeClient client("client");
  auto err = OnAudioCreated(client);
  EXPECT_EQ(err.message(), "no audio back-end");
  EXPECT_TRUE(GetAudioLibraryInstance().clients.empty());
  library.failCreate = false;
}

TEST_F(AudioClientListTest, TerminatingAnUnknownClientFailsAfterParkingIt) {
  FakeClient stranger("stranger");
  // The stranger was never registered, yet it still gets its stop callback before the error comes
  // back.
  auto err = OnAudioTerminate(stranger);
  EXPECT_EQ(err.message(), "AudioClient is not registered");
  EXPECT_EQ(stranger.stops, 1);
}

TEST_F(AudioClientListTest, RestartWithoutClientsLeavesANewContext) {
  // A restart with no clients still creates a context and leaves it initialized. TearDown's
  // sweeper then removes it.
  EXPECT_FALSE(RestartAudioLibrary());
  EXPECT_EQ(library.created, 1);
  EXPECT_EQ(library.alive, 1);
  EXPECT_TRUE(GetAudioLibraryInstance().initialized);
}

TEST_F(AudioClientListTest, EveryNewSharedContextHasANewGeneration) {
  const auto before = AudioContextGeneration();
  FakeClient client("client");
  ASSERT_FALSE(OnAudioCreated(client));
  const auto first = AudioContextGeneration();
  EXPECT_GT(first, before);
  EXPECT_FALSE(GetAllAudioDeviceNames().error());
  EXPECT_EQ(AudioContextGeneration(), first) << "listing uses the shared context";
  EXPECT_FALSE(RestartAudioLibrary());
  EXPECT_GT(AudioContextGeneration(), first);
  EXPECT_EQ(AudioContextGeneration(), GetAudioLibraryInstance().generation);
  EXPECT_FALSE(OnAudioTerminate(client));
}

TEST_F(AudioClientListTest, RestartReportsEveryClientThatFailedToResume) {
  FakeClient a("a", base::Error("device gone")), b("b"), c("c", base::Error("busy"));
  ASSERT_FALSE(OnAudioCreated(a));
  ASSERT_FALSE(OnAudioCreated(b));
  ASSERT_FALSE(OnAudioCreated(c));

  auto err = RestartAudioLibrary();
  // Only 2 of the 3 clients failed. The errors are numbered from 0 in registration order, and b,
  // which restarted cleanly, is left out.
  EXPECT_EQ(err.message(), "2 clients failed to restart:\n  error[0] device gone\n  error[1] busy");
  for (auto* client : {&a, &b, &c}) {
    EXPECT_EQ(client->stops, 1) << client->Describe();
    EXPECT_EQ(client->restarts, 1) << client->Describe();
  }
  // One context was made at registration and one by the restart; alive is 1 because the old
  // context was destroyed.
  EXPECT_EQ(library.created, 2);
  EXPECT_EQ(library.alive, 1);

  for (auto* client : {&a, &b, &c})
    OnAudioTerminate(*client);
}

TEST_F(AudioClientListTest, FailedRestartParksClientsAndResumesNobody) {
  FakeClient client("client");
  ASSERT_FALSE(OnAudioCreated(client));
  library.failCreate = true;
  auto err = RestartAudioLibrary();
  // When the new context cannot be made, clients are stopped but never restarted, and the library
  // is left uninitialized.
  EXPECT_EQ(err.message(), "failed to initialize audio context: no audio back-end");
  EXPECT_EQ(client.stops, 1);
  EXPECT_EQ(client.restarts, 0);
  EXPECT_FALSE(GetAudioLibraryInstance().initialized);
  EXPECT_EQ(library.alive, 0);

  // A later restart finds no context and resumes nobody.
  library.failCreate = false;
  EXPECT_FALSE(RestartAudioLibrary());
  EXPECT_EQ(client.restarts, 0);
  OnAudioTerminate(client);
}

TEST_F(AudioClientListTest, ListingWithoutContextUsesATemporaryOne) {
  auto names = GetAllAudioDeviceNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->playbacks, std::vector<std::string>{"Speaker"});
  EXPECT_EQ(names->captures, std::vector<std::string>{"Mic"});
  EXPECT_EQ(library.created, 1);
  // The temporary context was made once and destroyed before the listing returned.
  EXPECT_EQ(library.alive, 0);
  EXPECT_FALSE(GetAudioLibraryInstance().initialized);
}

TEST_F(AudioClientListTest, ListingKeepsTheSharedContext) {
  FakeClient client("client");
  ASSERT_FALSE(OnAudioCreated(client));
  ASSERT_TRUE(GetAllAudioDeviceNames());
  EXPECT_EQ(library.created, 1);
  EXPECT_EQ(library.alive, 1);
  OnAudioTerminate(client);
}

TEST_F(AudioClientListTest, ListingFailsWhenNoContextCanBeMade) {
  library.failCreate = true;
  auto names = GetAllAudioDeviceNames();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "no audio back-end");
  library.failCreate = false;
}

TEST_F(AudioClientListTest, AnEndingProcessWaitsForTheCallInTheLibraryAndLetsNoneBegin) {
  std::promise<void> entered;
  std::promise<void> release;
  // The future is shared so that every factory call can wait on it; after release, each wait
  // returns at once.
  auto released = release.get_future().share();
  bool creationReturned = false;
  ScopedAudioContextFactory slow([&]() -> base::Result<std::unique_ptr<AudioContext>> {
    // The promise is set only on the first call. The later listing, `next`, runs this factory too,
    // and a second set_value on the same promise would throw.
    if (!creationReturned)
      entered.set_value();
    released.wait();
    creationReturned = true;
    return std::unique_ptr<AudioContext>(std::make_unique<FakeContext>(library));
  });
  auto listing = std::async(std::launch::async, [] { return GetAllAudioDeviceNames(); });
  entered.get_future().wait();

  // The call is still inside the library: an exit that may not wait for it is refused the lock.
  EXPECT_FALSE(HoldAudioLibraryForExit(std::chrono::milliseconds(20)).owns_lock());

  release.set_value();
  auto hold = HoldAudioLibraryForExit(std::chrono::hours(1));
  ASSERT_TRUE(hold.owns_lock());
  // The one-hour hold is granted only once the blocked creation has returned.
  EXPECT_TRUE(creationReturned);
  ASSERT_TRUE(listing.get());
  // The listing's temporary context is already gone when the hold is granted.
  EXPECT_EQ(library.alive, 0);

  // While it is held, a new call waits instead of starting the library.
  auto next = std::async(std::launch::async, [] { return GetAllAudioDeviceNames(); });
  // The 20 ms timeout shows that the second listing is blocked, not merely slow.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  hold.unlock();
  EXPECT_TRUE(next.get());
}

TEST(DeviceNameFromField, StopsAtNulAndAtTheFieldLength) {
  EXPECT_EQ(DeviceNameFromField("USB Audio"), "USB Audio");
  EXPECT_EQ(DeviceNameFromField(nullptr), "");
  std::string longName(300, 'x');
  // A 300-byte name is cut to kMaxDeviceNameBytes.
  EXPECT_EQ(DeviceNameFromField(longName.c_str()).size(), kMaxDeviceNameBytes);
}

// The real library on this machine: whatever devices exist, listing must neither fail nor
// leave a context behind.
TEST(PortAudioContext, ListsDevicesWithoutLeavingAContext) {
  auto names = GetAllAudioDeviceNames();
  ASSERT_TRUE(names) << names.error().message();
  // Listing must not leave the shared state initialized.
  EXPECT_FALSE(GetAudioLibraryInstance().initialized);
}

}  // namespace
}  // namespace bridge::externalaudio
