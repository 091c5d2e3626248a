// The records are plain values; their JSON form lives in json.cpp.
