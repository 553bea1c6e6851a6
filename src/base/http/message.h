// The HTTP message types in one include: Header, URL, Request, ResponseWriter, Handler, status
// codes and the common responses.
#pragma once

#include "base/http/handler.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/status.h"
#include "base/http/url.h"
