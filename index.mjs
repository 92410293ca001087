// ES module entry: the same Vesk class as the CommonJS entry.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const { Vesk } = require('./index.js');
export default { Vesk };
