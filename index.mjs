// ES module entry: the same exports as the CommonJS entry.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const vesk = require('./index.js');
export const { Vesk, openIndex } = vesk;
export default vesk;
