// Runs one JSON decoding path a fixed number of times over a file, for
// counting instructions under callgrind (bench/json_instructions.sh):
//   decode  the hook handler's ParseJSONPayload, record made and dropped
//   sax     RapidJSON's SAX reader with a handler that does nothing (built
//           with RAPIDJSON_SSE2 and a namespace of its own for the SSE2
//           figure)
#include <rapidjson/reader.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "request/request.h"

namespace {

__attribute__((noinline)) bool DecodeOnce(const std::string& body) {
  kestrum::request::Request req;
  req.Body = body;
  return req.ParseJSONPayload().ok();
}

__attribute__((noinline)) bool SAXOnce(const std::string& body) {
  RAPIDJSON_NAMESPACE::Reader reader;
  RAPIDJSON_NAMESPACE::StringStream stream(body.c_str());
  RAPIDJSON_NAMESPACE::BaseReaderHandler<> handler;
  return !reader.Parse(stream, handler).IsError();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " decode|sax <runs> <file>\n";
    return 2;
  }
  const std::string_view mode = argv[1];
  const int runs = std::atoi(argv[2]);
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  for (int i = 0; i < runs; ++i) {
    bool ok = mode == "sax" ? SAXOnce(body) : DecodeOnce(body);
    if (!ok) {
      std::cerr << "decoding failed\n";
      return 1;
    }
  }
  return 0;
}
