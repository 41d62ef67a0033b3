# GM-TLS record throughput against raw SM4-CBC + HMAC-SM3.
target_link_libraries(${name} PRIVATE pelk_gmtls)
