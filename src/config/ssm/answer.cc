#include "config/ssm/answer.h"

#include <nlohmann/json.hpp>

#include "core/text/utf8.h"

namespace bm::config::ssm {

namespace {

using json = nlohmann::json;

std::string sanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    auto r = text::decodeRune(in);
    if (r.rune == text::kRuneError && r.width <= 1) {
      text::appendRune(out, text::kRuneError);
      in.remove_prefix(1);
      continue;
    }
    out.append(in.substr(0, r.width));
    in.remove_prefix(r.width);
  }
  return out;
}

// Parses without ever quoting the input: nlohmann's own texts show the bytes last read.
Result<json> parseBody(std::string_view body) {
  std::string clean = sanitizeUtf8(body);
  try {
    return json::parse(clean);
  } catch (const json::parse_error& e) {
    if (e.byte >= clean.size()) {
      return Err("unexpected end of JSON input");
    }
    return Err("invalid JSON: syntax error at byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    return Err("invalid JSON");
  }
}

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::discarded:
      return "value";
    default:
      return "number";
  }
}

std::string wrongKind(const json& v, const std::string& where, const char* want) {
  return std::string("json: cannot unmarshal ") + kindName(v) + " into " + where + " of type " +
         want;
}

// The string member `name` of `obj` into `out`; absent and null leave it empty.
Status readString(const json& obj, const char* name, const std::string& where, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_string()) {
    return Err(wrongKind(*it, where, "string"));
  }
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Result<GetParametersByPathOutput> decodePage(std::string_view body) {
  auto doc = parseBody(body);
  if (!doc) {
    return Err(doc.error());
  }
  if (!doc->is_object()) {
    return Err(wrongKind(*doc, "GetParametersByPathOutput", "object"));
  }
  GetParametersByPathOutput out;
  if (auto st = readString(*doc, "NextToken", "NextToken", out.NextToken); !st) {
    return Err(st.error());
  }
  auto params = doc->find("Parameters");
  if (params == doc->end() || params->is_null()) {
    return out;
  }
  if (!params->is_array()) {
    return Err(wrongKind(*params, "Parameters", "array"));
  }
  out.Parameters.reserve(params->size());
  for (size_t i = 0; i < params->size(); ++i) {
    const json& p = (*params)[i];
    std::string where = "Parameters[" + std::to_string(i) + "]";
    if (p.is_null()) {
      continue;
    }
    if (!p.is_object()) {
      return Err(wrongKind(p, where, "object"));
    }
    Parameter param;
    if (auto st = readString(p, "Name", where + ".Name", param.Name); !st) {
      return Err(st.error());
    }
    if (auto st = readString(p, "Value", where + ".Value", param.Value); !st) {
      return Err(st.error());
    }
    out.Parameters.push_back(std::move(param));
  }
  return out;
}

ServiceError decodeServiceError(std::string_view body) {
  ServiceError out;
  auto doc = parseBody(body);
  if (!doc || !doc->is_object()) {
    return out;
  }
  std::string type;
  (void)readString(*doc, "__type", "__type", type);  // a wrong kind leaves the code empty
  size_t hash = type.rfind('#');
  out.code = hash == std::string::npos ? type : type.substr(hash + 1);
  (void)readString(*doc, "message", "message", out.message);  // as above
  if (out.message.empty()) {
    (void)readString(*doc, "Message", "Message", out.message);  // as above
  }
  return out;
}

Result<Credentials> decodeImdsCredentials(std::string_view body) {
  auto doc = parseBody(body);
  if (!doc) {
    return Err(doc.error());
  }
  if (!doc->is_object()) {
    return Err(wrongKind(*doc, "credentials", "object"));
  }
  std::string code;
  Credentials out;
  for (auto [name, field] : {std::pair<const char*, std::string*>{"Code", &code},
                             {"AccessKeyId", &out.access_key_id},
                             {"SecretAccessKey", &out.secret_access_key},
                             {"Token", &out.session_token}}) {
    if (auto st = readString(*doc, name, name, *field); !st) {
      return Err(st.error());
    }
  }
  if (!code.empty() && code != "Success") {
    return Err("credentials not available (Code " + code + ")");
  }
  if (out.access_key_id.empty() || out.secret_access_key.empty()) {
    return Err("credentials without AccessKeyId or SecretAccessKey");
  }
  return out;
}

}  // namespace bm::config::ssm
