// The web API framework's request and response objects.
#include <vexa/webapi.h>

namespace VEXA {

APIRequest::APIRequest(const Json::Value& params) : params_(params) {}

APIRequest::~APIRequest() = default;

bool APIRequest::HasParam(const std::string& name) const {
    // A parameter set to null still counts as present.
    return params_.isObject() && params_.isMember(name);
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
    if (!HasParam(name)) {
        return defaultValue;
    }
    // Only a parameter that was found is remembered; falling back to the default leaves the former
    // name in place.
    lastParamName_ = name;
    return params_[name];
}

const std::string& APIRequest::LastParamName() const {
    return lastParamName_;
}

APIResponse::APIResponse() : outcome_(Outcome::None), errorCode_(0) {}

APIResponse::~APIResponse() = default;

void APIResponse::SetSuccess(const Json::Value& value) {
    // The first error is final: a later success can't hide it.
    if (outcome_ == Outcome::Error) {
        return;
    }
    // A success is not final: another success replaces its value, and an error replaces both
    // outcome and value.
    outcome_ = Outcome::Success;
    value_ = value;
}

void APIResponse::SetError(int code, const Json::Value& value) {
    // Of several errors the first keeps its code and value.
    if (outcome_ == Outcome::Error) {
        return;
    }
    outcome_ = Outcome::Error;
    errorCode_ = code;
    value_ = value;
}

APIResponse::Outcome APIResponse::GetOutcome() const {
    return outcome_;
}

int APIResponse::GetErrorCode() const {
    return errorCode_;
}

const Json::Value& APIResponse::GetValue() const {
    return value_;
}

}  // namespace VEXA
