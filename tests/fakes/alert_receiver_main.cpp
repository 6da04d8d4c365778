// vyn-fake-alert: the alert receiver fake, started by hand; prints every alert it receives.
//   vyn-fake-alert [--port N] [--status CODE] [--fault silent]
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/fakes/alert_receiver.hpp"
#include "tests/fakes/stop_signal.hpp"

int main(int argc, char** argv) {
  uint16_t port = 0;
  int status = 200;
  std::string fault = "none";
  // Flags and values are taken in pairs. The condition i + 1 < argc makes argv[i + 1] valid, so a
  // last flag without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = static_cast<uint16_t>(std::stoi(argv[i + 1]));
    else if (a == "--status") status = std::stoi(argv[i + 1]);
    else if (a == "--fault") fault = argv[i + 1];
    else {
      std::cerr << "usage: vyn-fake-alert [--port N] [--status CODE] [--fault silent]\n";
      return 2;
    }
  }
  vyn::tests::fakes::AlertReceiver fake;
  fake.SetStatus(status);
  if (!fake.SetFault(fault)) {
    std::cerr << "unknown fault " << fault << "\n";
    return 2;
  }
  // AlertReceiver runs the callback without holding its own lock, so this mutex keeps the lines of
  // alerts that arrive together from mixing.
  std::mutex outMu;
  fake.OnAlert([&](const vyn::tests::fakes::ReceivedAlert& a) {
    std::lock_guard lk(outMu);
    std::cout << a.method << " " << a.path << " (" << a.contentType << "): " << a.body << std::endl;
  });
  // A new thread inherits the signal mask of the thread that creates it, so a mask set after Start
  // would not reach threads already running.
  const sigset_t set = vyn::tests::fakes::BlockStopSignals();  // before the server's threads start
  std::string err;
  if (!fake.Start(port, &err)) {
    std::cerr << "cannot listen: " << err << "\n";
    return 1;
  }
  std::cout << "alert receiver on " << fake.Url() << " (answering " << status << ")" << std::endl;
  vyn::tests::fakes::WaitForStopSignal(set);
  fake.Stop();
  return 0;
}
