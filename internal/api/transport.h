// The transport types and answers the service's handlers use, named in
// namespace api without a prefix. The transport itself (internal/web) knows
// nothing of the service.
#pragma once

#include "internal/web/answer.h"
#include "internal/web/http.h"
#include "internal/web/origin.h"
#include "internal/web/router.h"
#include "internal/web/static.h"
#include "internal/web/url.h"
#include "internal/web/websocket.h"

namespace api {

namespace beasthttp = web::beasthttp;
namespace websocket = web::websocket;
using web::allowOriginHeader;
using web::awaitOnStrand;
using web::ByteRange;
using web::changeOriginAllowed;
using web::cleanRequestPath;
using web::closeWebsocket;
using web::contentTypeByExtension;
using web::detectContentType;
using web::dialedWebsocket;
using web::dialTCP;
using web::dialWebsocket;
using web::dropWebsocket;
using web::ErrOriginNotAllowed;
using web::ErrServerClosed;
using web::Handler;
using web::Header;
using web::Hijacked;
using web::htmlEscape;
using web::httpDate;
using web::httpError;
using web::HTTPLimits;
using web::HTTPServer;
using web::notFound;
using web::offeredSubprotocols;
using web::OpenFile;
using web::originAllowed;
using web::originMayCreate;
using web::parseRange;
using web::parseTarget;
using web::pathEscape;
using web::queryEscape;
using web::redirect;
using web::Request;
using web::ResponseWriter;
using web::Router;
using web::serveContent;
using web::serveDir;
using web::statusText;
using web::Target;
using web::turnTakingSocket;
using web::turnUpgradeDone;
using web::tcp;
using web::upgradeDone;
using web::upgradeWebsocket;
using web::writeErr;
using web::writeJSON;
using web::writeOriginRefused;
using web::wsError;
using web::wsStrand;
using web::wsStream;
using web::wsTurnStream;

}  // namespace api
