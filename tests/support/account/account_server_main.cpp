// ql_account_server: the account test server as a program (see account_server.h for what it does).
//
//   ql_account_server --ca <file> [--port N] [--account email:password:name[:disabled][:must_change]]...
// It prints "puerto=<port>" once it listens, then reads commands on standard input, one a line,
// answering each with one line:
//   fail <path> <fault>      e.g. "fail /salud not_found"          -> ok
//   clear                    drops every fault                      -> ok
//   expire <email>           forgets that account's tokens          -> ok
//   count <METHOD> <path>    requests received so far               -> count=<n>
//   body <METHOD> <path>     the body of the last such request      -> body=<text>
// It stops at the end of its input.
#include <iostream>
#include <sstream>
#include <string>

#include "support/account/account_server.h"

namespace account = quenlaris::testsupport::account;

namespace {

account::SeedAccount parse_account(const std::string& text) {
  account::SeedAccount seed;
  std::stringstream in(text);
  std::string part;
  int index = 0;
  while (std::getline(in, part, ':')) {
    if (index == 0) seed.email = part;
    if (index == 1) seed.password = part;
    if (index == 2) seed.name = part;
    if (index > 2 && part == "disabled") seed.disabled = true;
    if (index > 2 && part == "must_change") seed.must_change = true;
    ++index;
  }
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca;
  std::uint16_t port = 0;
  std::vector<account::SeedAccount> seeds;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--ca") ca = argv[i + 1];
    else if (option == "--port") port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    else if (option == "--account") seeds.push_back(parse_account(argv[i + 1]));
  }
  if (ca.empty()) {
    std::cerr << "uso: ql_account_server --ca <fichero> [--port N] [--account correo:clave:nombre[:disabled][:must_change]]\n";
    return 2;
  }
  auto server = account::AccountServer::start(ca, port);
  for (auto& seed : seeds) server->add_account(std::move(seed));
  std::cout << "puerto=" << server->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream in(line);
    std::string command, first, second;
    in >> command >> first >> second;
    if (command == "fail") {
      auto fault = account::fault_from_name(second);
      if (fault) server->set_fault(first, *fault);
      std::cout << (fault ? "ok" : "error") << std::endl;
    } else if (command == "clear") {
      server->clear_faults();
      std::cout << "ok" << std::endl;
    } else if (command == "expire") {
      server->expire_tokens(first);
      std::cout << "ok" << std::endl;
    } else if (command == "count") {
      std::cout << "count=" << server->count(first, second) << std::endl;
    } else if (command == "body") {
      std::string body;
      for (const auto& request : server->requests()) {
        if (request.method == first && (request.path == second || request.path == "/api/v1" + second)) body = request.body;
      }
      std::cout << "body=" << body << std::endl;
    } else {
      std::cout << "error" << std::endl;
    }
  }
  return 0;
}
