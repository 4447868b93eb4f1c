// tgateway: a gateway for trying a managed agent and for its tests.
//
//   tgateway --listen 127.0.0.1:18083 --script gw.json --log requests.jsonl
//            [--cert server.pem --key server.key [--client-ca ca.pem]]
//
// Prints "listening on <port>" once it serves; stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tavro/cloud/tgateway/gateway_sim.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: tgateway --listen HOST:PORT --script FILE [--log FILE]\n"
               "                [--cert PEM --key PEM [--client-ca PEM]]\n\n"
               "Serves the gateway service AgentService on HOST:PORT (port 0: a free\n"
               "port, printed), plaintext, or TLS with --cert and --key; --client-ca\n"
               "requires a client certificate issued by that CA (the tavro agent\n"
               "presents none: leave it out for the agent).\n\n%s",
               tavro::cloud::tgateway::kScriptHelp);
}

}  // namespace

int main(int argc, char** argv) {
  tavro::cloud::tgateway::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "-help") {
      Usage(stdout);
      return 0;
    }
    // Each option takes the argument after it as its value; if an option is repeated, the last one
    // counts.
    std::string* target = nullptr;
    if (a == "--listen") target = &o.listen;
    else if (a == "--script") target = &o.script;
    else if (a == "--log") target = &o.log;
    else if (a == "--cert") target = &o.cert;
    else if (a == "--key") target = &o.key;
    else if (a == "--client-ca") target = &o.client_ca;
    // Catches both an unknown option and a known one with no value: a final "--log" has i + 1 ==
    // argc.
    if (target == nullptr || i + 1 >= argc) {
      std::fprintf(stderr, "tgateway: bad argument %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
    *target = argv[++i];
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before Start: threads created later inherit the mask. Otherwise a signal could reach
  // one of them and end the process by its default action, without Shutdown.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto sim = tavro::cloud::tgateway::GatewaySim::Start(o);
  if (!sim.ok()) {
    std::fprintf(stderr, "tgateway: %s\n", sim.error().Text().c_str());
    return 1;
  }
  std::printf("listening on %d\n", (*sim)->port());
  // Output to a pipe is buffered in full, so without the flush a program waiting for the port
  // would not see it.
  std::fflush(stdout);
  int sig = 0;
  // Also picks up a signal that arrived during Start, since blocked signals stay pending. Shutdown
  // then runs as ordinary code, not in a signal handler.
  sigwait(&set, &sig);
  (*sim)->Shutdown();
  return 0;
}
