// A small stand-in for a Vault server, for the tests and the demo. It answers
// the part of the Vault HTTP API that regops uses, as Vault does: the token
// look-up and the key-value (version 2) read, including deleted and destroyed
// versions, denied tokens, a sealed server and a standby's redirect. Each
// request is recorded as one JSON line so that tests can see what was sent.
//
//   vault_standin --config FILE --port-file FILE [--record FILE]
//                 [--port N] [--tls-cert FILE --tls-key FILE]
//
// The config is JSON:
//   {"tokens": ["t1"], "readers": ["t1"], "sealed": false, "redirect": "",
//    "refusal_status": 403,
//    "secrets": {"docker/registry": {"versions": [
//        {"data": {"value": "pw"}}, {"deleted": true}, {"destroyed": true}]}},
//    "secret_reply": {"status": 200, "body": "not json"},
//    "namespace": "team-a", "client_ca": "/path/ca.crt"}
// where "secret_reply", when present, is sent as it stands for every read;
// with "namespace", a request without that X-Vault-Namespace is refused (as
// a token of a namespace is, asked at the root); with "client_ca" (and TLS),
// a client without a certificate signed by that CA is refused in the handshake.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/socket_options.h"

using nlohmann::json;

namespace {

struct Args {
  std::string config, port_file, record, cert, key;
  int port = 0;
};

Args parse_args(int argc, char** argv) {
  Args a;
  std::map<std::string, std::string*> text = {{"--config", &a.config},
                                              {"--port-file", &a.port_file},
                                              {"--record", &a.record},
                                              {"--tls-cert", &a.cert},
                                              {"--tls-key", &a.key}};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") {
      a.port = std::stoi(argv[i + 1]);
    } else if (text.count(flag)) {
      *text[flag] = argv[i + 1];
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  if (a.config.empty() || a.port_file.empty()) {
    throw std::runtime_error("usage: vault_standin --config FILE --port-file FILE ...");
  }
  return a;
}

json envelope(json data) {
  return {{"request_id", "8f3c1a52-0d6e-4d7e-9a51-2b7f4c1e9d00"},
          {"lease_id", ""},
          {"renewable", false},
          {"lease_duration", 0},
          {"data", std::move(data)},
          {"wrap_info", nullptr},
          {"warnings", nullptr},
          {"auth", nullptr}};
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

bool listed(const json& config, const char* list, const std::string& token) {
  if (!config.contains(list)) return false;
  for (const json& t : config[list]) {
    if (t == token) return true;
  }
  return false;
}

json metadata(const json& v, size_t number) {
  bool destroyed = v.value("destroyed", false);
  bool deleted = v.value("deleted", false);
  return {{"created_time", "2024-03-07T14:05:09.042Z"},
          {"custom_metadata", nullptr},
          {"deletion_time", deleted ? "2024-03-08T09:00:00.000Z" : ""},
          {"destroyed", destroyed},
          {"version", number}};
}

void kv2_read(const json& config, const std::string& path, const httplib::Request& req,
              httplib::Response& res) {
  if (!config["secrets"].contains(path)) return reply(res, 404, {{"errors", json::array()}});
  const json& versions = config["secrets"][path]["versions"];
  size_t number = versions.size();
  if (req.has_param("version") && req.get_param_value("version") != "0") {
    number = std::stoul(req.get_param_value("version"));
  }
  if (number == 0 || number > versions.size()) {
    return reply(res, 404, {{"errors", json::array()}});
  }
  const json& v = versions[number - 1];
  bool gone = v.value("deleted", false) || v.value("destroyed", false);
  json data = {{"data", gone ? json(nullptr) : v["data"]}, {"metadata", metadata(v, number)}};
  reply(res, gone ? 404 : 200, envelope(data));
}

void handle(const json& config, const httplib::Request& req, httplib::Response& res) {
  std::string token = req.get_header_value("X-Vault-Token");
  if (config.value("redirect", "") != "") {
    res.status = 307;
    res.set_header("Location", config["redirect"].get<std::string>() + req.path);
    return;
  }
  if (config.value("sealed", false)) return reply(res, 503, {{"errors", {"Vault is sealed"}}});
  if (config.contains("namespace") &&
      req.get_header_value("X-Vault-Namespace") != config["namespace"].get<std::string>()) {
    return reply(res, 403, {{"errors", {"permission denied"}}});
  }
  if (!listed(config, "tokens", token)) {
    // Vault answers 403; proxies and older servers in front of it, 400 or 401.
    return reply(res, config.value("refusal_status", 403), {{"errors", {"permission denied"}}});
  }
  if (req.path == "/v1/auth/token/lookup-self") {
    return reply(res, 200, envelope({{"accessor", "Kz1X5sVbUu4G1fOUj9bFQ2fD"},
                                     {"display_name", "token"},
                                     {"id", token},
                                     {"policies", {"root"}},
                                     {"ttl", 0}}));
  }
  const std::string prefix = "/v1/secret/data/";
  if (req.path.rfind(prefix, 0) == 0) {
    if (!listed(config, "readers", token)) {
      return reply(res, 403, {{"errors", {"1 error occurred:\n\t* permission denied\n\n"}}});
    }
    if (config.contains("secret_reply")) {
      res.status = config["secret_reply"]["status"];
      res.set_content(config["secret_reply"]["body"].get<std::string>(), "application/json");
      return;
    }
    return kv2_read(config, req.path.substr(prefix.size()), req, res);
  }
  reply(res, 404, {{"errors", json::array()}});
}

void record(const std::string& file, const httplib::Request& req) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::ofstream out(file, std::ios::app);
  out << json{{"method", req.method},
              {"target", req.target},
              {"token", req.get_header_value("X-Vault-Token")},
              {"has_token", req.has_header("X-Vault-Token")},
              {"vault_request", req.get_header_value("X-Vault-Request")},
              {"namespace", req.get_header_value("X-Vault-Namespace")}}
             .dump()
      << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args args = parse_args(argc, argv);
    std::ifstream in(args.config);
    const json config = json::parse(in);
    std::unique_ptr<httplib::Server> server;
    if (!args.cert.empty()) {
      std::string client_ca = config.value("client_ca", "");
      server = std::make_unique<httplib::SSLServer>(
          args.cert.c_str(), args.key.c_str(), client_ca.empty() ? nullptr : client_ca.c_str());
    } else {
      server = std::make_unique<httplib::Server>();
    }
    auto route = [&](const httplib::Request& req, httplib::Response& res) {
      if (!args.record.empty()) record(args.record, req);
      handle(config, req, res);
    };
    regops_test::answer_like_go(*server);
    server->Get(".*", route);
    server->Post(".*", route);
    int port = args.port ? (server->bind_to_port("127.0.0.1", args.port) ? args.port : -1)
                         : server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind to 127.0.0.1");
    {
      std::string tmp = args.port_file + ".tmp";
      std::ofstream(tmp) << port << "\n";
      std::rename(tmp.c_str(), args.port_file.c_str());
    }
    server->listen_after_bind();
  } catch (const std::exception& e) {
    std::cerr << "vault_standin: " << e.what() << "\n";
    return 1;
  }
}
