-- wrk through a forward proxy: absolute-form requests for WRK_TARGET (http://host:port/path).
local target = os.getenv("WRK_TARGET")
local authority = target:match("^https?://([^/]+)")

init = function(args)
  wrk.headers["Host"] = authority
end

request = function()
  return wrk.format("GET", target)
end
