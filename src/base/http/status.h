// HTTP status codes and their reason phrases.
#pragma once

#include <string_view>

namespace base::http {

// Names the numeric HTTP status codes as plain int constants, so they compare directly with a code
// read from a response and can be passed to StatusText as they are. Being inline constexpr, they
// can be included in many source files without duplicate definitions and serve as case labels. The
// blocks follow the hundreds digit, so code / 100 gives a code's class: 226 / 100 is 2, a success.
inline constexpr int StatusContinue = 100;
// Unlike the other 1xx codes this one ends the HTTP exchange: the connection carries the new
// protocol from here on.
inline constexpr int StatusSwitchingProtocols = 101;
inline constexpr int StatusProcessing = 102;
inline constexpr int StatusEarlyHints = 103;

inline constexpr int StatusOK = 200;
inline constexpr int StatusCreated = 201;
inline constexpr int StatusAccepted = 202;
inline constexpr int StatusNonAuthoritativeInfo = 203;
// A 204 response has no body, so a reader must not wait for one.
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusResetContent = 205;
inline constexpr int StatusPartialContent = 206;
inline constexpr int StatusMultiStatus = 207;
inline constexpr int StatusAlreadyReported = 208;
// The numbers within a block are not contiguous, so a test such as code <= 208 would miss this
// one.
inline constexpr int StatusIMUsed = 226;

inline constexpr int StatusMultipleChoices = 300;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusFound = 302;
inline constexpr int StatusSeeOther = 303;
// Like 204 this has no body, even when the header gives a Content-Length.
inline constexpr int StatusNotModified = 304;
inline constexpr int StatusUseProxy = 305;
// 307 and 308 oblige the client to repeat the same method and body, whereas 301 and 302 let a POST
// become a GET.
inline constexpr int StatusTemporaryRedirect = 307;
inline constexpr int StatusPermanentRedirect = 308;

inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusUnauthorized = 401;
inline constexpr int StatusPaymentRequired = 402;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusNotAcceptable = 406;
inline constexpr int StatusProxyAuthRequired = 407;
inline constexpr int StatusRequestTimeout = 408;
inline constexpr int StatusConflict = 409;
inline constexpr int StatusGone = 410;
inline constexpr int StatusLengthRequired = 411;
inline constexpr int StatusPreconditionFailed = 412;
inline constexpr int StatusRequestEntityTooLarge = 413;
inline constexpr int StatusRequestURITooLong = 414;
inline constexpr int StatusUnsupportedMediaType = 415;
inline constexpr int StatusRequestedRangeNotSatisfiable = 416;
inline constexpr int StatusExpectationFailed = 417;
inline constexpr int StatusTeapot = 418;
inline constexpr int StatusMisdirectedRequest = 421;
inline constexpr int StatusUnprocessableEntity = 422;
inline constexpr int StatusLocked = 423;
inline constexpr int StatusFailedDependency = 424;
inline constexpr int StatusTooEarly = 425;
inline constexpr int StatusUpgradeRequired = 426;
inline constexpr int StatusPreconditionRequired = 428;
inline constexpr int StatusTooManyRequests = 429;
inline constexpr int StatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int StatusUnavailableForLegalReasons = 451;

inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;
inline constexpr int StatusGatewayTimeout = 504;
inline constexpr int StatusHTTPVersionNotSupported = 505;
inline constexpr int StatusVariantAlsoNegotiates = 506;
inline constexpr int StatusInsufficientStorage = 507;
inline constexpr int StatusLoopDetected = 508;
inline constexpr int StatusNotExtended = 510;
inline constexpr int StatusNetworkAuthenticationRequired = 511;

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace base::http
