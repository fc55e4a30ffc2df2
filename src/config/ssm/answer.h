// The bodies the parameter-store client reads: a page of GetParametersByPath, the service's error
// answer, and the instance metadata service's credential answer. Only the members the client uses
// are read; a member of the wrong kind makes the answer invalid. Invalid UTF-8 in strings becomes
// U+FFFD. Error texts never quote the body, so no parameter value or secret reaches them.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/parameter_store.h"
#include "config/ssm/sigv4.h"
#include "core/base/result.h"

namespace bm::config::ssm {

// `Parameters[].Name`, `Parameters[].Value` and `NextToken`; null members count as absent.
Result<GetParametersByPathOutput> decodePage(std::string_view body);

struct ServiceError {
  std::string code;     // `__type` after its last '#'; empty when the body names none
  std::string message;  // `message`, else `Message`
};
// Never fails: what cannot be read stays empty.
ServiceError decodeServiceError(std::string_view body);

// The JSON object of latest/meta-data/iam/security-credentials/<role>: `Code` must be "Success"
// when present; `AccessKeyId` and `SecretAccessKey` are required, `Token` is read when present.
Result<Credentials> decodeImdsCredentials(std::string_view body);

}  // namespace bm::config::ssm
