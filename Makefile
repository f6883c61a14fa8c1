# The two commands of the README. Both install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: run test build build-test deps clean bench

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVERO_TESTS=OFF >/dev/null
	cmake --build build -j $(JOBS) --target sonvero-backend sonvero-encrypt sonvero

run: build
	./build/sonvero-backend

# -g1: the line tables the sanitizers' reports need, without the variable locations that cost
# the compiler a fifth of its time.
build-test: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSONVERO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
	cmake --build build-test -j $(JOBS)

test: build-test
	cd build-test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-test

# Benchmarks against the Release build (see bench/README.md).
bench: build
	cmake --build build -j $(JOBS) --target benches
	./build/bench_startup ./build/sonvero-backend 20
	./build/bench_project_read ./build/sonvero-backend 500
	./build/bench_concurrency ./build/sonvero-backend 200 5
	./build/bench_segment_edit ./build/sonvero-backend 100 1000
	./build/bench_segment_edit ./build/sonvero-backend 100 3000
	./build/bench_translate 1000 10
	./build/bench_translate_offline 1000 3
	./build/bench_render 200 3
	./build/bench_job_writes ./build/sonvero-backend 300 3000
	./build/bench_render_scale 60 1000
	./build/bench_separation ./build/sonvero-backend 10 60
	./build/bench_local_asr 60 2 en-us flite:rms
	./build/bench_voices
	./build/bench_speakers 20
	./build/bench_local_asr 1800 1 en-us flite:rms 0
	./build/bench_local_asr_service ./build/sonvero-backend 10
	./build/bench_hostile ./build/sonvero-backend 2
	./build/bench_soak ./build/sonvero-backend 60 200
	./build/bench_openapi ./build/sonvero-backend 500
	./build/bench_stop ./build/sonvero-backend 10
	./build/bench_timing_fit ./build/sonvero-backend 5
