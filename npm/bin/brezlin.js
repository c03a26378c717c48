#!/usr/bin/env node
import { run } from '../lib/cli.js';

const write = (stream) => (data) => stream.write(data);
const status = await run(process.argv.slice(2), {
  stdin: process.stdin, stdout: write(process.stdout), stderr: write(process.stderr),
});
process.exitCode = status;
